#include "service/host/WaitingRequests.h"

#include <algorithm>
#include <set>

namespace service {

WaitingRequests::WaitingRequests(std::chrono::milliseconds longestWait) : _longestWait(longestWait)
{
}

bool WaitingRequests::holds(const SessionPtr& session) const
{
    for (const Request& request : _requests)
        if (request.session == session)
            return true;
    return false;
}

bool WaitingRequests::add(const std::string& text, const SessionPtr& session, bool needsGames, std::uint64_t readWanted)
{
    const auto found = _bytes.find(session.get());
    const std::size_t own = found == _bytes.end() ? 0 : found->second;
    const std::size_t sessions = _bytes.size() + (found == _bytes.end() ? 1 : 0);
    if (own + text.size() > kMostBytes / sessions)
        return false;
    _requests.push_back(Request{text, session, needsGames, Clock::now() + _longestWait, readWanted});
    _bytes[session.get()] += text.size();
    return true;
}

WaitingRequests::Clock::time_point WaitingRequests::firstDeadline() const
{
    Clock::time_point first = Clock::time_point::max();
    for (const Request& request : _requests)
        first = std::min(first, request.deadline);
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

bool WaitingRequests::release(const std::function<bool(const Request&)>& waits,
                              const std::function<bool(Request&)>& serve, const std::function<bool(Request&)>& refuse)
{
    std::deque<Request> waiting;
    waiting.swap(_requests);
    std::deque<Request> kept;
    std::set<const void*> heldSessions;
    const Clock::time_point now = Clock::now();
    bool served = false;
    bool moreMayGo = false;
    for (Request& request : waiting)
    {
        const bool behind = heldSessions.count(request.session.get()) != 0;
        const bool mayGo = !behind && !waits(request);
        if (mayGo && served)
            moreMayGo = true;
        if (mayGo && !served)
        {
            served = true;
            if (serve(request))
                continue;
        }
        else if (!behind && !mayGo && now >= request.deadline && refuse(request))
        {
            continue;
        }
        heldSessions.insert(request.session.get());
        kept.push_back(std::move(request));
    }
    // Nothing is added while requests are served, but what would be stays behind them.
    for (Request& request : _requests)
        kept.push_back(std::move(request));
    _requests.swap(kept);
    _bytes.clear();
    for (const Request& request : _requests)
        _bytes[request.session.get()] += request.text.size();
    return moreMayGo;
}

} // namespace service
