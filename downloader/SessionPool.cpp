/*
 * Lends open sessions by endpoint from one list, entries_, guarded by mutex_. borrow tries
 * lendIdle first and otherwise creates and connects a session, taking the lock again just to add
 * it. A lent session stays in the list marked inUse until giveBack clears the mark or remove takes
 * the entry out; both find it by the session's address.
 */
#include "downloader/SessionPool.h"

#include "common/Utilities.h"
#include "downloader/RecoverableSession.h"
#include "downloader/SessionFactory.h"

#include "common/Log.h"

#include <ctime>

namespace vav {

namespace {

std::string describe(const Endpoint& endpoint)
{
    return endpoint.scheme + "://" + endpoint.host + ":" + std::to_string(endpoint.port);
}

} // namespace

SessionPool::SessionPool(std::shared_ptr<SessionFactory> factory, std::uint32_t idleLimitSeconds, Clock clock)
    : LogSource("vav.SessionPool")
    , factory_(std::move(factory))
    , idleLimit_(idleLimitSeconds)
    , clock_(clock ? std::move(clock) : Clock(&Utilities::nowSeconds))
{
}

SessionPool::~SessionPool() = default;

Poco::SharedPtr<Session> SessionPool::borrow(const Endpoint& endpoint)
{
    if (Poco::SharedPtr<Session> idle = lendIdle(endpoint))
        return idle;

    LOG_TRACE(logger(), "no available session in the pool...");
    Poco::SharedPtr<Session> session = new RecoverableSession(factory_->create(endpoint));
    session->connect();

    std::lock_guard<std::mutex> lock(mutex_);
    // Added as in use, so no other borrower can take it; lastReturned does not matter until the
    // first giveBack sets it.
    entries_.push_back(Entry{session, true, 0});
    return session;
}

Poco::SharedPtr<Session> SessionPool::lendIdle(const Endpoint& endpoint)
{
    // Declared before the lock guard and so destroyed after it: sessions dropped here are released
    // once the mutex is free.
    std::list<Entry> doomed;
    std::lock_guard<std::mutex> lock(mutex_);
    LOG_TRACE(logger(), "borrowing session from the pool: " << describe(endpoint));
    // Purging before the search keeps an expired session from being lent.
    purge(clock_(), doomed);
    LOG_TRACE(logger(), "session pool entries:");
    for (Entry& entry : entries_)
    {
        LOG_TRACE(logger(), "    " << entry.session->name() << ": " << describe(entry.session->endpoint())
                                   << " | inUse=" << (entry.inUse ? "true" : "false"));
        if (!entry.inUse && entry.session->endpoint() == endpoint)
        {
            entry.inUse = true;
            return entry.session;
        }
    }
    return nullptr;
}

void SessionPool::giveBack(const Poco::SharedPtr<Session>& session)
{
    std::list<Entry> doomed;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = clock_();
    // The returned session is still marked inUse here, so purge cannot drop it for its old
    // lastReturned, which is 0 on a first return.
    purge(now, doomed);
    for (Entry& entry : entries_)
    {
        if (entry.session.get() == session.get())
        {
            entry.inUse = false;
            entry.lastReturned = now;
        }
    }
}

void SessionPool::remove(const Poco::SharedPtr<Session>& session)
{
    std::list<Entry> doomed;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry)
    {
        if (entry->session.get() == session.get())
        {
            doomed.splice(doomed.end(), entries_, entry);
            // The iterator now points into doomed, so the loop must not go on with it.
            return;
        }
    }
}

void SessionPool::purge(std::int64_t now, std::list<Entry>& doomed)
{
    for (auto entry = entries_.begin(); entry != entries_.end();)
    {
        // Steps on before the splice, which moves the node to doomed; advancing from it afterwards
        // would walk the wrong list.
        const auto current = entry++;
        // A clock set back (negative age) keeps the entry.
        if (!current->inUse && now - current->lastReturned > idleLimit_)
            doomed.splice(doomed.end(), entries_, current);
    }
}

std::size_t SessionPool::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::size_t SessionPool::idleCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const Entry& entry : entries_)
        count += entry.inUse ? 0 : 1;
    return count;
}

} // namespace vav
