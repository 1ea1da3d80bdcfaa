#include "service/host/WaitingRequests.h"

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

bool WaitingRequests::add(const std::string& text, const SessionPtr& session, bool needsGames)
{
    if (_bytes + text.size() > kMostBytes)
        return false;
    _requests.push_back(Request{text, session, needsGames, Clock::now() + _longestWait});
    _bytes += text.size();
    return true;
}

bool WaitingRequests::release(const std::function<bool()>& restarting, const std::function<void(const Request&)>& serve,
                              const std::function<void(const Request&)>& refuse)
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
        const bool mayGo = !behind && !(request.needsGames && restarting());
        if (mayGo && served)
            moreMayGo = true;
        if (mayGo && !served)
        {
            served = true;
            serve(request);
        }
        else if (!behind && !mayGo && now >= request.deadline)
            refuse(request);
        else
        {
            heldSessions.insert(request.session.get());
            kept.push_back(std::move(request));
        }
    }
    // Nothing is added while requests are served, but what would be stays behind them.
    for (Request& request : _requests)
        kept.push_back(std::move(request));
    _requests.swap(kept);
    _bytes = 0;
    for (const Request& request : _requests)
        _bytes += request.text.size();
    return moreMayGo;
}

} // namespace service
