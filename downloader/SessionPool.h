// vav::SessionPool: the open connections of the process, lent out by endpoint so that the
// segments of a download and later requests to the same server reuse them.
//
// - borrow() lends an idle session of the same endpoint (oldest first) or, when there is
//   none, creates one (wrapped in a RecoverableSession) and connects it. The connect runs
//   outside the pool's lock: borrowers of other endpoints never wait for it. A failed connect
//   adds nothing. There is no upper bound: a borrower never waits for a session to be free.
// - giveBack() marks a session idle; remove() forgets it (a failed or unreadable one).
// - An idle session older than the idle limit is dropped at the next borrow or give-back.
// Thread-safe. Trace lines go to "vav.SessionPool".
#pragma once

#include "downloader/Endpoint.h"

#include "common/LogSource.h"

#include <Poco/SharedPtr.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace vav {

class Session;
class SessionFactory;

class SessionPool : protected LogSource
{
public:
    // Seconds since 1970; replaceable for tests.
    using Clock = std::function<std::int64_t()>;

    SessionPool(std::shared_ptr<SessionFactory> factory, std::uint32_t idleLimitSeconds, Clock clock = nullptr);
    ~SessionPool();

    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // A connected session, lent to the caller until giveBack or remove. Creation and connect
    // errors propagate.
    Poco::SharedPtr<Session> borrow(const Endpoint& endpoint);
    void giveBack(const Poco::SharedPtr<Session>& session);
    void remove(const Poco::SharedPtr<Session>& session);

    // For diagnostics and tests.
    std::size_t size() const;
    std::size_t idleCount() const;

private:
    struct Entry
    {
        Poco::SharedPtr<Session> session;
        bool inUse = false;
        std::int64_t lastReturned = 0;
    };

    Poco::SharedPtr<Session> lendIdle(const Endpoint& endpoint);
    // Moves the expired entries into doomed, to be destroyed outside the lock.
    void purge(std::int64_t now, std::list<Entry>& doomed);

    const std::shared_ptr<SessionFactory> factory_;
    const std::int64_t idleLimit_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;
};

} // namespace vav
