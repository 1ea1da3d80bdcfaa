/*
 * Keeps two tables under one mutex: the registered pages with their users, and the number of
 * places each user holds. The closing and aborting flags stay set once raised, which is how add
 * reaches pages that come late. Pages are called with the mutex held, so requestClose and abort
 * must not call back into the registry.
 */
#include "service/web/PageConnections.h"

#include "common/network/LinkUsers.h"

#include <Poco/Net/WebSocket.h>

namespace service {

namespace {
const char kGoingAway[] = "the service is stopping";
const char kNoLongerAllowed[] = "the page's user may no longer connect";
} // namespace

void PageConnections::add(ClosablePage& page, std::optional<unsigned> uid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[&page] = uid;
    if (closing_)
        page.requestClose(Poco::Net::WebSocket::WS_ENDPOINT_GOING_AWAY, kGoingAway, false);
    if (aborting_)
        page.abort();
}

void PageConnections::remove(ClosablePage& page)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls to a page run under this mutex, so none reaches it after this. A page must be removed
    // before it is destroyed.
    pages_.erase(&page);
    if (pages_.empty())
        emptied_.notify_all();
}

void PageConnections::closeAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (const auto& page : pages_)
        page.first->requestClose(Poco::Net::WebSocket::WS_ENDPOINT_GOING_AWAY, kGoingAway, false);
}

void PageConnections::abortAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    aborting_ = true;
    for (const auto& page : pages_)
        page.first->abort();
}

void PageConnections::closePagesOfUsersNoLongerAllowed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& page : pages_)
    {
        // A page whose user is not known cannot be judged and stays open.
        if (page.second && !common::network::isAllowedLinkUser(*page.second))
            page.first->requestClose(Poco::Net::WebSocket::WS_POLICY_VIOLATION, kNoLongerAllowed, true);
    }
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

bool PageConnections::takePlace(unsigned uid, std::size_t most)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A new user starts at 0. With most at 2, the third take finds 2 held and is refused; root's
    // places are counted but not compared.
    std::size_t& held = places_[uid];
    if (uid != 0 && held >= most)
        return false;
    ++held;
    return true;
}

void PageConnections::releasePlace(unsigned uid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto held = places_.find(uid);
    if (held != places_.end() && --held->second == 0)
        places_.erase(held);
}

} // namespace service
