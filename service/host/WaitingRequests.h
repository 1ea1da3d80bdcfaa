// service::WaitingRequests: the requests of the local link's sessions that wait for the games'
// restart, in the order they came. A request that needs the games waits while a restart is
// under way, and every later request of its session waits behind it, so that a session is
// answered in the order it asked. Each waits at most the longest wait (3 s unless given): then
// it is refused. At most kMostBytes of request texts wait at once.
//
// Guarantees:
// - release() serves the first request that may go (no restart under way or no need of the
//   games, and no earlier request of its session still waiting), refuses those that may not go
//   and whose time is up, and keeps the rest in their order. It tells whether another may go,
//   so that one request is served per turn of the I/O thread, as the link serves frames.
//   Whether a restart is under way is asked before each request, as one served may start one.
// - firstDeadline() is when the first waiting request is due: its owner releases then.
//
// Threads: one thread alone (the controller's run thread).
#pragma once

#include "common/network/CommunicatorObserver.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace service {

class WaitingRequests
{
public:
    using Clock = std::chrono::steady_clock;
    using SessionPtr = common::network::SessionPtr;

    static constexpr std::chrono::milliseconds kLongestWait{3000};
    static constexpr std::size_t kMostBytes = 4 * 1024 * 1024;

    struct Request
    {
        std::string text;
        SessionPtr session;
        bool needsGames = false;
        Clock::time_point deadline;
    };

    explicit WaitingRequests(std::chrono::milliseconds longestWait = kLongestWait);

    WaitingRequests(const WaitingRequests&) = delete;
    WaitingRequests& operator=(const WaitingRequests&) = delete;

    // Whether a request of the session waits.
    bool holds(const SessionPtr& session) const;
    // Queues the request; false, with nothing queued, when its text would pass kMostBytes.
    bool add(const std::string& text, const SessionPtr& session, bool needsGames);
    bool release(const std::function<bool()>& restarting, const std::function<void(const Request&)>& serve,
                 const std::function<void(const Request&)>& refuse);
    bool empty() const { return _requests.empty(); }
    // Only while a request waits: every request waits as long, so the first is due first.
    Clock::time_point firstDeadline() const { return _requests.front().deadline; }

private:
    std::deque<Request> _requests;
    std::size_t _bytes = 0;
    const std::chrono::milliseconds _longestWait;
};

} // namespace service
