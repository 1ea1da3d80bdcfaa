#include "common/network/LinkUsers.h"

#include "common/Log.h"
#include "platform/LoginSessions.h"
#include "platform/LoginStateWatch.h"
#include "platform/Session.h"

#include <atomic>
#include <cstdint>

#include <poll.h>
#include <unistd.h>

namespace common::network {

namespace {

bool isActiveSessionUser(unsigned uid)
{
    try
    {
        const auto session = platform::activeLoginSession();
        return session && session->uid == uid;
    }
    catch (const std::exception&)
    {
        return false; // unreadable session state counts as no session
    }
}

// The judge's last word on the session user: who, and at which generation (0: not yet).
struct Served
{
    std::mutex mutex;
    std::optional<unsigned> uid;
    std::uint64_t generation = 0;
};

Served& served()
{
    static Served user;
    return user;
}

std::atomic<std::uint64_t>& generation()
{
    static std::atomic<std::uint64_t> value{1};
    return value;
}

// Each user a switch left out, with the generation it was seen at.
struct LeftOut
{
    std::mutex mutex;
    std::map<unsigned, std::uint64_t> generations;
};

LeftOut& leftOut()
{
    static LeftOut users;
    return users;
}

std::atomic<int>& changeDescriptor()
{
    static std::atomic<int> descriptor{-1};
    return descriptor;
}

// Polled, never read: the watch's thread takes the change and raises the generation.
bool changePending()
{
    const int descriptor = changeDescriptor().load();
    if (descriptor < 0)
        return false;
    if (platform::loginStateChangesBeingTaken() > 0)
        return true;
    pollfd ready{descriptor, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

} // namespace

bool isOwnOrRoot(unsigned uid)
{
    // Asked for every page of every send: read once, as the process never changes its user.
    static const unsigned own = ::geteuid();
    return uid == 0 || uid == own;
}

std::uint64_t standingGeneration()
{
    return generation().load();
}

void raiseStandingGeneration()
{
    ++generation();
}

void watchStandingChanges(int descriptor)
{
    changeDescriptor().store(descriptor);
}

bool stillAllowed(unsigned uid, std::uint64_t& judged)
{
    if (isOwnOrRoot(uid))
        return true;
    // Read before the state: a change that comes during the read leaves judged behind.
    const std::uint64_t now = standingGeneration();
    if (judged == now && !changePending())
        return true;
    if (!isActiveSessionUser(uid))
        return false;
    judged = now;
    return true;
}

namespace {

// A switch seen since the asker asked left its user out.
bool leftOutSinceAsked(const Asker& asker)
{
    LeftOut& users = leftOut();
    std::lock_guard<std::mutex> lock(users.mutex);
    const auto found = users.generations.find(*asker.uid);
    return found != users.generations.end() && found->second >= asker.generation;
}

} // namespace

bool mayStillAct(const Asker& asker)
{
    if (!asker.uid || isOwnOrRoot(*asker.uid))
        return true;
    return isActiveSessionUser(*asker.uid) && !leftOutSinceAsked(asker);
}

void noteLeftOut(unsigned uid)
{
    if (isOwnOrRoot(uid))
        return;
    LeftOut& users = leftOut();
    std::lock_guard<std::mutex> lock(users.mutex);
    users.generations[uid] = standingGeneration();
}

bool hearsActOf(const std::optional<unsigned>& peer, const Asker& asker)
{
    if (!asker.uid || isOwnOrRoot(*asker.uid) || !peer || isOwnOrRoot(*peer))
        return true;
    // Whether the peer may connect now is the send's own judgement (read afresh only at a new
    // generation): this reads no session state, as it runs for every page of a broadcast.
    return *peer == *asker.uid && !leftOutSinceAsked(asker);
}

namespace {

thread_local const ActScope* innermostAct = nullptr;

} // namespace

ActScope::ActScope(const void* key, const Asker& asker) : key_(key), asker_(asker), outer_(innermostAct)
{
    innermostAct = this;
}

ActScope::~ActScope()
{
    innermostAct = outer_;
}

const ActScope* ActScope::current()
{
    return innermostAct;
}

bool isAllowedLinkUser(unsigned uid)
{
    if (isOwnOrRoot(uid))
        return true;
    // Asked only for other users: it reads the session manager's state (its uid only: the user's
    // own entry is not needed to compare, and a storm of refusals would read it each time).
    return isActiveSessionUser(uid);
}

RefusalLog::RefusalLog(Poco::Logger& logger, Clock::duration interval) : logger_(logger), interval_(interval)
{
}

bool RefusalLog::refused(std::optional<unsigned> uid, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = users_.find(uid);
    if (found != users_.end() && (found->second.untold > 0 || now - found->second.lastLine < interval_))
    {
        if (now - found->second.lastLine >= interval_)
        {
            ++found->second.untold;
            tell(uid, found->second, now);
            return false;
        }
        return ++found->second.untold == 1;
    }
    users_[uid] = User{now, 0};
    if (uid)
        LOG_ERROR(logger_, "connection REFUSED: a process of user " << *uid << " may not connect");
    else
        LOG_ERROR(logger_, "connection REFUSED: the user of the connecting process is unknown");
    return false;
}

void RefusalLog::flush(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto user = users_.begin(); user != users_.end();)
    {
        if (now - user->second.lastLine >= interval_ && user->second.untold == 0)
        {
            user = users_.erase(user); // quiet for an interval: its next refusal is logged in full
            continue;
        }
        if (now - user->second.lastLine >= interval_)
            tell(user->first, user->second, now);
        ++user;
    }
}

void RefusalLog::flushAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (auto& user : users_)
    {
        if (user.second.untold > 0)
            tell(user.first, user.second, now);
    }
}

RefusalLog::Clock::time_point RefusalLog::nextDue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto due = Clock::time_point::max();
    for (const auto& user : users_)
    {
        if (user.second.untold > 0)
            due = std::min(due, user.second.lastLine + interval_);
    }
    return due;
}

void RefusalLog::tell(std::optional<unsigned> uid, User& user, Clock::time_point now)
{
    if (uid)
        LOG_ERROR(logger_, user.untold << " more connections of user " << *uid << " refused");
    else
        LOG_ERROR(logger_, user.untold << " more connections of unknown users refused");
    user.untold = 0;
    user.lastLine = now;
}

void setServedSessionUser(std::optional<unsigned> uid)
{
    Served& user = served();
    std::lock_guard<std::mutex> lock(user.mutex);
    user.uid = uid;
    user.generation = standingGeneration();
}

Asker servedSessionUser()
{
    {
        Served& user = served();
        std::lock_guard<std::mutex> lock(user.mutex);
        if (user.generation != 0)
            return Asker{user.uid, user.generation};
    }
    // No judge has spoken: its own look, read as it would read it.
    const std::uint64_t now = standingGeneration();
    try
    {
        return Asker{platform::activeSessionUid(), now};
    }
    catch (const std::exception&)
    {
        return Asker{std::nullopt, now}; // unreadable session state counts as no session
    }
}

Asker currentActingUser()
{
    const ActScope* act = ActScope::current();
    return act ? actingUser(act->asker()) : servedSessionUser();
}

Asker askerNow(std::optional<unsigned> uid)
{
    const Asker user = servedSessionUser();
    Asker asker(uid, standingGeneration());
    asker.servedUid = user.uid;
    asker.servedGeneration = user.generation;
    return asker;
}

Asker actingUser(const Asker& asker)
{
    Asker user = asker.uid && *asker.uid != 0  ? Asker{asker.uid, asker.generation}
                 : asker.servedGeneration != 0 ? Asker{asker.servedUid, asker.servedGeneration}
                                               : servedSessionUser();
    user.page = asker.page;
    return user;
}

bool mayReachUpdaters(unsigned uid)
{
    {
        Served& user = served();
        std::lock_guard<std::mutex> lock(user.mutex);
        if (user.uid == uid)
            return true;
    }
    return isAllowedLinkUser(uid);
}

} // namespace common::network
