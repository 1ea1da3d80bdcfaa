// service::LogicPosts: calls posted to the message logic, on the link's thread, from threads
// that may outlive it (the settings store's writer). Once the owner ends, a call is dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace service {

class Controller;
class ServerLogic;

class LogicPosts
{
public:
    using Call = std::function<void(ServerLogic&)>;
    using Poster = std::function<void(Call)>;

    explicit LogicPosts(Controller* controller);
    ~LogicPosts();
    LogicPosts(const LogicPosts&) = delete;
    LogicPosts& operator=(const LogicPosts&) = delete;

    // Posts its call to the logic, or drops it once this is gone; usable from any thread.
    Poster poster() const;

private:
    struct Channel
    {
        std::mutex mutex;
        Controller* controller;
    };
    std::shared_ptr<Channel> _channel;
};

} // namespace service
