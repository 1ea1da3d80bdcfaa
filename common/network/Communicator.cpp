/*
 * Runs what both ends of the link share. A finished session passes from a derived class's
 * removeSession() through retire() into toDelete_, and the cleaner thread polls that list and lets
 * go of what is idle. Failures enter through onError(), texts through onMessageReceived(), and
 * both leave through notifyObservers(). sessionsMutex_ guards the list, while cleanerMutex_ serves
 * only the cleaner's sleep and its stop.
 */
#include "common/network/Communicator.h"

#include "common/ScopedTrace.h"
#include "common/network/Session.h"
#include "common/network/SessionTransport.h"

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace common::network {

namespace {
constexpr std::chrono::milliseconds kCleanerPeriod{100};
}

Communicator::Communicator() : LogSource("common.cmtr"), io_(std::make_unique<boost::asio::io_context>(1))
{
    cleaner_ = std::thread([this] { cleanerThreadEntry(); });
}

Communicator::~Communicator()
{
    {
        // Set under cleanerMutex_, so the cleaner cannot test stop_, miss the wake-up and then
        // sleep out its period.
        std::lock_guard<std::mutex> lock(cleanerMutex_);
        stop_ = true;
    }
    cleanerWake_.notify_all();
    if (cleaner_.joinable())
        cleaner_.join();
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsMutex_);
        toDelete_.clear();
    }
    // Handlers still queued are destroyed unrun, releasing the sessions they hold.
    io_.reset();
}

void Communicator::onMessageReceived(const SessionPtr& session, const std::string& text)
{
    notifyObservers("common::network::Communicator::onMessageReceived", &CommunicatorObserver::onMessageReceived,
                    session, text);
}

void Communicator::onError(const SessionPtr& session)
{
    try
    {
        // A second failure of the same session finds it no longer live and ends here, which keeps
        // onSessionClosed to one call.
        if (!removeSession(session))
            return;
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception inside [common::network::Communicator::onError], msg: " << e.what());
        return;
    }
    notifyObservers("common::network::Communicator::onError", &CommunicatorObserver::onSessionClosed, session);
}

std::size_t Communicator::retiredCount() const
{
    std::lock_guard<std::recursive_mutex> lock(sessionsMutex_);
    return toDelete_.size();
}

SessionPtr Communicator::createSession()
{
    return std::make_shared<Session>(*this);
}

void Communicator::retire(const SessionPtr& session)
{
    toDelete_.push_back(session);
}

void Communicator::cleanerThreadEntry()
{
    ScopedTrace trace(logger(), "common::network::Communicator::cleanerThreadEntry");
    try
    {
        std::unique_lock<std::mutex> lock(cleanerMutex_);
        while (!stop_)
        {
            cleanerWake_.wait_for(lock, kCleanerPeriod, [this] { return stop_.load(); });
            if (stop_)
                break;
            // Unlocked during the release, so the destructor can set stop_ without waiting for
            // sessions to close.
            lock.unlock();
            releaseIdleSessions();
            lock.lock();
        }
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception in thread common::network::Communicator::cleanerThreadEntry");
    }
    LOG_INFO(logger(), "toDelete list size (" << retiredCount() << ")");
}

void Communicator::releaseIdleSessions()
{
    // Released outside the lock: a session's destructor logs and closes its socket.
    std::list<SessionPtr> released;
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsMutex_);
        // Stops at the first session still busy, even if later ones are idle: idle, idle, busy,
        // idle releases two and leaves two for a later round.
        while (!toDelete_.empty() && !toDelete_.front()->hasPendingOperations())
            released.splice(released.end(), toDelete_, toDelete_.begin());
    }
    // A session that failed closed its socket already; one retired while open is closed on
    // the I/O thread.
    for (const SessionPtr& session : released)
    {
        if (!session->isClosed())
            session->close();
    }
}

} // namespace common::network
