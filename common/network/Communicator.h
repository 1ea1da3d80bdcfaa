// common::network::Communicator: the base of both ends of the local link. It owns the I/O
// service on which all its sessions run, reports the link's events to its observers, and
// retires finished sessions: a retired session waits in the toDelete list and a cleaner thread
// releases it once nothing of it is in flight.
//
// Threads: observers are called from the thread that runs the I/O service, never with the
// sessions lock held; an exception escaping an observer is logged and dropped. Everything
// else may be called from any thread. The owner destroys a communicator only after the thread
// that ran its I/O service has returned from it.
#pragma once

#include "common/Log.h"
#include "common/LogSource.h"
#include "common/MulticastNotifier.h"
#include "common/network/CommunicatorObserver.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace common::network {

class Communicator : public MulticastNotifier<CommunicatorObserver>, public LogSource
{
public:
    Communicator();
    ~Communicator() override;

    Communicator(const Communicator&) = delete;
    Communicator& operator=(const Communicator&) = delete;

    // A whole text arrived on a session: observers' onMessageReceived.
    virtual void onMessageReceived(const SessionPtr& session, const std::string& text);
    // A session failed: retired through removeSession and, when it was live, reported once
    // as onSessionClosed.
    virtual void onError(const SessionPtr& session);
    // Moves a live session to the toDelete list; false when it was not live.
    virtual bool removeSession(const SessionPtr& session) = 0;

    boost::asio::io_context& ioContext() { return *io_; }

    // The most bytes of queued, unwritten frames a session may hold before it is closed
    // (0: no limit, the default). Applies to sessions created afterwards.
    void setUnsentLimit(std::size_t bytes) { unsentLimit_ = bytes; }
    std::size_t unsentLimit() const { return unsentLimit_; }
    // Asked on the I/O thread before each write of a session made afterwards: false closes the
    // session and drops what it had queued. None: every write goes out.
    using WriteGate = bool (*)(Session& session);
    void setWriteGate(WriteGate gate) { writeGate_ = gate; }
    WriteGate writeGate() const { return writeGate_; }
    // Sessions retired and not yet released.
    std::size_t retiredCount() const;

protected:
    SessionPtr createSession();
    // Guards the live sessions of the derived classes and the toDelete list.
    std::recursive_mutex& sessionsLock() const { return sessionsMutex_; }
    // Appends a retired session to the toDelete list; the caller holds the sessions lock.
    void retire(const SessionPtr& session);

    // Calls the operation on every observer; what escapes one is logged, never thrown.
    template<class Operation, class... Arguments>
    void notifyObservers(const char* where, Operation operation, Arguments&&... arguments)
    {
        try
        {
            notify(operation, std::forward<Arguments>(arguments)...);
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(logger(), "exception inside [" << where << "], msg: " << e.what());
        }
        catch (...)
        {
            LOG_ERROR(logger(), "unknown exception inside [" << where << "]");
        }
    }

private:
    void cleanerThreadEntry();
    void releaseIdleSessions();

    std::unique_ptr<boost::asio::io_context> io_;
    mutable std::recursive_mutex sessionsMutex_;
    std::list<SessionPtr> toDelete_;
    std::atomic<std::size_t> unsentLimit_{0};
    std::atomic<WriteGate> writeGate_{nullptr};
    std::atomic<bool> stop_{false};
    std::mutex cleanerMutex_;
    std::condition_variable cleanerWake_;
    std::thread cleaner_;
};

} // namespace common::network
