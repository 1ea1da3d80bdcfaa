#include "service/host/WaitingRequests.h"

#include "common/network/ServerCommunicator.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace service {

WaitingRequests::WaitingRequests(std::chrono::milliseconds longestWait) : _longestWait(longestWait)
{
}

bool WaitingRequests::holds(const SessionPtr& session) const
{
    return _sessions.count(session.get()) != 0;
}

bool WaitingRequests::add(const std::string& text, const SessionPtr& session, bool needsGames, std::uint64_t readWanted,
                          std::optional<int> readOutcome)
{
    const auto found = _sessions.find(session.get());
    const bool isNew = found == _sessions.end();
    const std::optional<unsigned> user =
        isNew ? common::network::ServerCommunicator::peerUid(*session) : found->second.user;
    const std::size_t own = isNew ? 0 : found->second.bytes;
    if (!fits(user, isNew, own, text.size()))
        return false;
    SessionRequests& waiting = _sessions[session.get()];
    waiting.user = user;
    waiting.requests.push_back(
        Request{text, session, needsGames, Clock::now() + _longestWait, readWanted, readOutcome, _nextOrder++});
    waiting.bytes += text.size();
    return true;
}

std::size_t WaitingRequests::drop(const SessionPtr& session)
{
    const auto found = _sessions.find(session.get());
    if (found == _sessions.end())
        return 0;
    const std::size_t count = found->second.requests.size();
    _sessions.erase(found);
    return count;
}

bool WaitingRequests::fits(const std::optional<unsigned>& user, bool isNew, std::size_t own, std::size_t size) const
{
    std::set<std::optional<unsigned>> users{user};
    std::size_t sessionsOfUser = isNew ? 1 : 0;
    for (const auto& entry : _sessions)
    {
        users.insert(entry.second.user);
        sessionsOfUser += entry.second.user == user ? 1 : 0;
    }
    return own + size <= kMostBytes / users.size() / sessionsOfUser;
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
    waiting.bytes -= std::min(waiting.bytes, waiting.requests.front().text.size());
    waiting.requests.pop_front();
    if (waiting.requests.empty())
        _sessions.erase(key);
}

WaitingRequests::Step WaitingRequests::judgeFirst(SessionRequests& waiting, bool& served, Clock::time_point now,
                                                  const std::function<bool(const Request&)>& waits,
                                                  const std::function<bool(Request&)>& serve,
                                                  const std::function<bool(Request&)>& refuse)
{
    // Kept in place by reference: what a call adds goes behind it, and a deque's elements stay put.
    Request& request = waiting.requests.front();
    if (!waits(request))
    {
        // One a turn, unless its time is up: then it goes now, whatever else went.
        if (served && now < request.deadline)
            return Step::MayGoNextTurn;
        served = true;
        if (!serve(request))
            return Step::Kept;
    }
    else if (now < request.deadline || !refuse(request))
    {
        return Step::Kept;
    }
    dropFirst(waiting);
    return Step::Gone;
}

bool WaitingRequests::release(const std::function<bool(const Request&)>& waits,
                              const std::function<bool(Request&)>& serve, const std::function<bool(Request&)>& refuse)
{
    // The sessions in the order their first requests came.
    std::vector<std::pair<std::uint64_t, const void*>> firsts;
    firsts.reserve(_sessions.size());
    for (const auto& entry : _sessions)
        firsts.emplace_back(entry.second.requests.front().order, entry.first);
    std::sort(firsts.begin(), firsts.end());
    const Clock::time_point now = Clock::now();
    bool served = false;
    bool moreMayGo = false;
    for (const auto& first : firsts)
    {
        // A session's next request is judged as soon as the one before it is gone.
        for (auto found = _sessions.find(first.second); found != _sessions.end(); found = _sessions.find(first.second))
        {
            const Step step = judgeFirst(found->second, served, now, waits, serve, refuse);
            moreMayGo = moreMayGo || step == Step::MayGoNextTurn;
            if (step != Step::Gone)
                break;
        }
    }
    return moreMayGo;
}

} // namespace service
