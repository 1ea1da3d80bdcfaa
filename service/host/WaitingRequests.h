// service::WaitingRequests: the requests of the local link's sessions that wait for the games'
// restart, for a configuration read or for the work their session's earlier requests handed
// off, in the order they came: each session's one queue. A request that needs the games waits
// while a restart is under way, one that needs a read until that read is done, and every later
// request of its session waits behind it, so that a session is answered in the order it asked. Each waits at most the longest wait (3 s unless given): then it is refused. The request
// texts of one session wait while they hold no more than its share of kMostBytes, as it stands
// when each is queued: an even share among the users that have requests waiting, split evenly
// among that user's sessions waiting. A page that fills the queue keeps no other page's request
// out, and however many sessions one user opens, another user's share stays whole. Shares are
// judged as requests come, so what waits in all stays below kMostBytes times the harmonic number
// of the sessions waiting (some 25 MiB for the 256 link connections a user may hold).
//
// Guarantees:
// - release() serves the first request that may go (no restart under way or no need of the
//   games, and no earlier request of its session still waiting), and with it every other one
//   that may go and whose time is up; refuses those that may not go and whose time is up, and
//   keeps the rest in their order. It tells whether another may go, so that one request is
//   served per turn of the I/O thread, as the link serves frames, unless it is due. Whether a
//   restart is under way is asked before each request, as one served may start one.
// - Only each session's first request is judged: a turn costs the number of sessions waiting,
//   not of requests, however many one page queued.
// - firstDeadline() is when the first waiting request is due: its owner releases then.
//
// Threads: one thread alone (the controller's run thread).
#pragma once

#include "common/network/CommunicatorObserver.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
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
        // The configuration read it waits for (its owner's count), 0 for none.
        std::uint64_t readWanted = 0;
        // The outcome of its read, when that was known as it came: it waits for its turn only.
        std::optional<int> readOutcome;
        // Its place among all requests that came.
        std::uint64_t order = 0;
    };

    explicit WaitingRequests(std::chrono::milliseconds longestWait = kLongestWait);

    WaitingRequests(const WaitingRequests&) = delete;
    WaitingRequests& operator=(const WaitingRequests&) = delete;

    // Whether a request of the session waits.
    bool holds(const SessionPtr& session) const;
    // Queues the request; false, with nothing queued, when its session's texts would pass their
    // share of kMostBytes.
    bool add(const std::string& text, const SessionPtr& session, bool needsGames, std::uint64_t readWanted = 0,
             std::optional<int> readOutcome = std::nullopt);
    bool release(const std::function<bool()>& restarting, const std::function<void(const Request&)>& serve,
                 const std::function<void(const Request&)>& refuse);
    // The same with the owner's judgement: waits tells whether a request must wait still; serve
    // returns false when the request served must now wait for something else (it changed it in
    // place: it keeps its place and its deadline); refuse returns false when the request whose
    // time is up waits on (its deadline moved on by the owner).
    bool release(const std::function<bool(const Request&)>& waits, const std::function<bool(Request&)>& serve,
                 const std::function<bool(Request&)>& refuse);
    bool empty() const { return _sessions.empty(); }
    // Forgets the session's requests; how many there were. Never from within release().
    std::size_t drop(const SessionPtr& session);
    // Only while a request waits: when the first of them is due.
    Clock::time_point firstDeadline() const;

private:
    struct SessionRequests
    {
        std::deque<Request> requests;
        std::size_t bytes = 0;
        // Its peer's account, when known.
        std::optional<unsigned> user;
    };
    // Whether size more bytes of a session of the user fit its share; own: what the session
    // holds, isNew: it has none waiting yet.
    bool fits(const std::optional<unsigned>& user, bool isNew, std::size_t own, std::size_t size) const;
    // What happened to a session's first request in a turn.
    enum class Step
    {
        Gone,
        Kept,
        MayGoNextTurn
    };
    Step judgeFirst(SessionRequests& waiting, bool& served, Clock::time_point now,
                    const std::function<bool(const Request&)>& waits, const std::function<bool(Request&)>& serve,
                    const std::function<bool(Request&)>& refuse);
    void dropFirst(SessionRequests& waiting);

    // By session; a session without requests has no entry.
    std::map<const void*, SessionRequests> _sessions;
    std::uint64_t _nextOrder = 0;
    const std::chrono::milliseconds _longestWait;
};

} // namespace service
