/*
 * Queues requests by session and hands them to callbacks a few at a time. A request enters through
 * add, which charges its text to its session, and leaves through release once a callback accepts
 * it, or through drop with no callback. The map and the rotation of keys change together, except
 * that a key being visited is out of the rotation during its callbacks. Keys are raw addresses,
 * kept unique because each queued request holds its SessionPtr.
 */
#include "service/host/WaitingRequests.h"

#include "common/network/ServerCommunicator.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace service {

WaitingRequests::WaitingRequests(std::chrono::milliseconds longestWait) : _longestWait(longestWait)
{
}

// add and dropFirst both charge by this, so that a session's total balances: an empty text counts
// 32, one of 50 bytes counts 50.
std::size_t WaitingRequests::costOf(const std::string& text)
{
    return std::max(text.size(), kLeastCost);
}

bool WaitingRequests::holds(const SessionPtr& session) const
{
    return _sessions.count(session.get()) != 0;
}

bool WaitingRequests::add(const std::string& text, const SessionPtr& session, bool needsGames, std::uint64_t readWanted,
                          std::optional<int> readOutcome, const common::network::Asker& asker)
{
    const auto found = _sessions.find(session.get());
    const bool isNew = found == _sessions.end();
    const std::optional<unsigned> user =
        isNew ? common::network::ServerCommunicator::peerUid(*session) : found->second.user;
    const std::size_t own = isNew ? 0 : found->second.bytes;
    // Checked before the entry is made: a refused request must leave no empty queue, since
    // firstDeadline reads the front of each.
    if (!fits(user, isNew, own, costOf(text)))
        return false;
    SessionRequests& waiting = _sessions[session.get()];
    if (isNew)
        _turns.push_back(session.get());
    waiting.user = user;
    waiting.requests.push_back(
        Request{text, session, needsGames, Clock::now() + _longestWait, readWanted, readOutcome, asker});
    waiting.bytes += costOf(text);
    return true;
}

std::size_t WaitingRequests::drop(const SessionPtr& session)
{
    const auto found = _sessions.find(session.get());
    if (found == _sessions.end())
        return 0;
    const std::size_t count = found->second.requests.size();
    _sessions.erase(found);
    // During release the visited key is out of _turns: find would give end(), which erase must not
    // get.
    _turns.erase(std::find(_turns.begin(), _turns.end(), session.get()));
    return count;
}

// With two sessions of one user waiting, each may hold 2,097,152 bytes. The divisor is at least 1,
// as a new session counts itself; sessions whose user is unknown count as one user's.
bool WaitingRequests::fits(const std::optional<unsigned>& user, bool isNew, std::size_t own, std::size_t size) const
{
    std::size_t sessionsOfUser = isNew ? 1 : 0;
    for (const auto& entry : _sessions)
        sessionsOfUser += entry.second.user == user ? 1 : 0;
    return own + size <= kMostBytes / sessionsOfUser;
}

WaitingRequests::Clock::time_point WaitingRequests::firstDeadline() const
{
    Clock::time_point first = Clock::time_point::max();
    for (const auto& entry : _sessions)
        first = std::min(first, entry.second.requests.front().deadline);
    return first;
}

bool WaitingRequests::release(const std::function<bool()>& restarting, const std::function<void(const Request&)>& serve,
                              const std::function<void(const Request&)>& refuse)
{
    return release([&restarting](const Request& request) { return request.needsGames && restarting(); },
                   [&serve](Request& request) {
                       serve(request);
                       return true;
                   },
                   [&refuse](Request& request) {
                       refuse(request);
                       return true;
                   });
}

void WaitingRequests::dropFirst(SessionRequests& waiting)
{
    const void* key = waiting.requests.front().session.get();
    // Capped so that it can't wrap below zero: serve may have changed the text, and so its cost,
    // in place.
    waiting.bytes -= std::min(waiting.bytes, costOf(waiting.requests.front().text));
    waiting.requests.pop_front();
    // The erase destroys waiting itself, so the reference must not be used afterwards.
    if (waiting.requests.empty())
        _sessions.erase(key);
}

bool WaitingRequests::judgeFirst(SessionRequests& waiting, Clock::time_point now,
                                 const std::function<bool(const Request&)>& waits,
                                 const std::function<bool(Request&)>& serve,
                                 const std::function<bool(Request&)>& refuse)
{
    // Kept in place by reference: what a call adds goes behind it, and a deque's elements stay put.
    Request& request = waiting.requests.front();
    // A request free to go is served even past its deadline; refuse is reached only while it must
    // still wait.
    if (!waits(request))
    {
        if (!serve(request))
            return false;
    }
    else if (now < request.deadline || !refuse(request))
    {
        return false;
    }
    dropFirst(waiting);
    return true;
}

// With 12 sessions ready, one turn serves 8 and the next begins at the ninth. A turn in which
// nothing went returns false even with requests waiting, so a caller looping on the result stops.
bool WaitingRequests::release(const std::function<bool(const Request&)>& waits,
                              const std::function<bool(Request&)>& serve, const std::function<bool(Request&)>& refuse)
{
    const Clock::time_point now = Clock::now();
    std::size_t went = 0;
    // Each session waiting as the turn begins is visited once; the ones queued meanwhile wait
    // for the next turn.
    for (std::size_t visits = _turns.size(); visits > 0 && went < kServedPerTurn; --visits)
    {
        const void* key = _turns.front();
        _turns.pop_front();
        const auto found = _sessions.find(key);
        if (found == _sessions.end())
            continue;
        went += judgeFirst(found->second, now, waits, serve, refuse) ? 1 : 0;
        // What serve or refuse did may have ended the session's requests.
        if (_sessions.count(key) != 0)
            _turns.push_back(key);
    }
    // A turn that carried out as many as it may leaves more for the next one, which finds out.
    return went == kServedPerTurn || (went > 0 && !_turns.empty());
}

} // namespace service
