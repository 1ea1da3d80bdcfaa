/*
 * Hands out functions that share a mutex-guarded channel with their maker; the destructor clears
 * the controller pointer there, so a poster kept longer finds null and does nothing.
 */
#include "service/host/LogicPosts.h"

#include "service/host/Controller.h"

namespace service {

LogicPosts::LogicPosts(Controller* controller) : _channel(std::make_shared<Channel>())
{
    _channel->controller = controller;
}

LogicPosts::~LogicPosts()
{
    // Waits for a post under way: the controller outlives this.
    std::lock_guard<std::mutex> lock(_channel->mutex);
    _channel->controller = nullptr;
}

LogicPosts::Poster LogicPosts::poster() const
{
    // The captured shared_ptr keeps the mutex alive after the owner is gone.
    return [channel = _channel](Call call) {
        std::lock_guard<std::mutex> lock(channel->mutex);
        if (channel->controller)
            channel->controller->postToLogic(std::move(call));
    };
}

} // namespace service
