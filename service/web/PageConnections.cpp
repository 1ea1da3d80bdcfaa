#include "service/web/PageConnections.h"

#include <Poco/Net/WebSocket.h>

namespace service {

namespace {
const char kGoingAway[] = "the service is stopping";
}

void PageConnections::add(ClosablePage& page)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pages_.insert(&page);
    if (closing_)
        page.requestClose(Poco::Net::WebSocket::WS_ENDPOINT_GOING_AWAY, kGoingAway);
}

void PageConnections::remove(ClosablePage& page)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pages_.erase(&page);
    if (pages_.empty())
        emptied_.notify_all();
}

void PageConnections::closeAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (ClosablePage* page : pages_)
        page->requestClose(Poco::Net::WebSocket::WS_ENDPOINT_GOING_AWAY, kGoingAway);
}

bool PageConnections::waitUntilEmpty(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return emptied_.wait_for(lock, timeout, [this] { return pages_.empty(); });
}

std::size_t PageConnections::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pages_.size();
}

} // namespace service
