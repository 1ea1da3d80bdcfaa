// service::WaitingRequests: the requests of the local link's sessions that wait for the games'
// restart, for a configuration read or for the work their session's earlier requests handed
// off, in the order they came: each session's one queue. A request that needs the games waits
// while a restart is under way, one that needs a read until that read is done, and every later
// request of its session waits behind it, so that a session is answered in the order it asked.
// Each waits at most the longest wait (3 s unless given): then it is refused. Each user's
// sessions may keep kMostBytes of request texts waiting (each counting kLeastCost at least), whatever other users keep (so nothing
// another user asks ever closes a page), split evenly among that user's sessions waiting as it
// stands when each request is queued: a page that fills its share keeps no other page's request
// out. Shares are judged as requests come, so what one user keeps waiting stays below
// kMostBytes times the harmonic number of its sessions waiting.
//
// Guarantees:
// - release() is one turn of the thread that serves pages: it visits each session waiting once,
//   in turn from where the last turn stopped, and carries out at most kServedPerTurn requests
//   (served, or refused as their time is up), at most one of each session; the rest keep their
//   order. So a turn's work is bounded whatever one page queued, and one page's backlog, due or
//   not, slows that page alone: the acceptor and the other pages' frames go between two turns.
//   Whether a restart is under way is asked before each request, as one served may start one.
// - A session's next request is judged in the session's next turn, never before the one ahead of
//   it is gone.
// - firstDeadline() is when the first waiting request is due: its owner releases then.
//
// Threads: one thread alone (the controller's run thread).
#pragma once

#include "common/network/CommunicatorObserver.h"
#include "common/network/LinkUsers.h"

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
    // What a waiting request counts at least against its share, however short its text: an empty
    // frame still holds a request's place, so a page's backlog stays bounded in number too.
    static constexpr std::size_t kLeastCost = 32;
    static constexpr std::size_t kServedPerTurn = 8;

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
        // Who asked, as the request came: its act is that asker's, whenever it is carried out.
        common::network::Asker asker;
    };

    explicit WaitingRequests(std::chrono::milliseconds longestWait = kLongestWait);

    WaitingRequests(const WaitingRequests&) = delete;
    WaitingRequests& operator=(const WaitingRequests&) = delete;

    // Whether a request of the session waits.
    bool holds(const SessionPtr& session) const;
    // Queues the request; false, with nothing queued, when its session's texts would pass their
    // share of its user's kMostBytes.
    bool add(const std::string& text, const SessionPtr& session, bool needsGames, std::uint64_t readWanted = 0,
             std::optional<int> readOutcome = std::nullopt, const common::network::Asker& asker = {});
    bool release(const std::function<bool()>& restarting, const std::function<void(const Request&)>& serve,
                 const std::function<void(const Request&)>& refuse);
    // The same with the owner's judgement: waits tells whether a request must wait still; serve
    // returns false when the request served must now wait for something else (it changed it in
    // place: it keeps its place and its deadline); refuse returns false when the request whose
    // time is up waits on (its deadline moved on by the owner).
    bool release(const std::function<bool(const Request&)>& waits, const std::function<bool(Request&)>& serve,
                 const std::function<bool(Request&)>& refuse);
    bool empty() const { return _sessions.empty(); }
    // Forgets the session's requests (its page is gone); how many there were. Never from within
    // release().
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
    // What the text counts against its session's share (kLeastCost at least).
    static std::size_t costOf(const std::string& text);
    // Whether size more bytes of a session of the user fit its share; own: what the session
    // holds, isNew: it has none waiting yet.
    bool fits(const std::optional<unsigned>& user, bool isNew, std::size_t own, std::size_t size) const;
    // Whether the session's first request went (served or refused) in this turn.
    bool judgeFirst(SessionRequests& waiting, Clock::time_point now, const std::function<bool(const Request&)>& waits,
                    const std::function<bool(Request&)>& serve, const std::function<bool(Request&)>& refuse);
    void dropFirst(SessionRequests& waiting);

    // By session; a session without requests has no entry.
    std::map<const void*, SessionRequests> _sessions;
    // The sessions waiting, in the order their turns come: a session visited goes to the back.
    std::deque<const void*> _turns;
    const std::chrono::milliseconds _longestWait;
};

} // namespace service
