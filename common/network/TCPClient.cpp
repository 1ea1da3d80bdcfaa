/*
 * Keeps a client connection alive from a thread of its own and decides for each text whether it is
 * sent or cached. The reconnect loop starts an attempt when the flags, the interval and
 * shouldReconnect() allow it; the observer calls then update the connected flag, the failure count
 * and the cache. Sending, the handshake and the cache drain meet at sendMutex_, which keeps texts
 * in order. wakeMutex_ guards only the loop's sleep and its end.
 */
#include "common/network/TCPClient.h"

#include "common/Log.h"
#include "common/Logging.h"
#include "common/network/ClientCommunicator.h"
#include "common/network/Session.h"
#include "common/network/SmartBuffer.h"

#include <Poco/DateTimeFormatter.h>

namespace common::network {

namespace {
// The pause between passes of the loop, so an attempt can start about this much after it falls
// due.
constexpr std::chrono::milliseconds kPollPeriod{300};
constexpr std::chrono::milliseconds kStopWaitStep{10};
constexpr std::chrono::seconds kStopWaitLimit{10};
} // namespace

TCPClient::TCPClient(const std::string& loggerName)
    : LogSource(loggerName)
    , communicator_(std::make_shared<ClientCommunicator>())
{
    communicator_->addObserver(this);
    // Started last, when the members exist and the observer is registered. reconnectEnabled_ is
    // still false, so the loop does not call the virtual shouldReconnect() before reconnecting is
    // enabled.
    reconnectThread_ = std::thread([this] { reconnectThreadEntry(); });
}

TCPClient::~TCPClient()
{
    terminate();
    communicator_->removeObserver(this);
    dumpCachedMessages();
}

void TCPClient::terminate()
{
    reconnectEnabled_ = false;
    stop_ = true;
    {
        // Set under the mutex the loop waits with: otherwise the notify could fall between its
        // check of terminated_ and its sleep, and be missed until the period ran out.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        terminated_ = true;
    }
    wake_.notify_all();
    communicator_->disconnect();
    // A thread cannot join itself, and after a first join the thread is no longer joinable, which
    // makes a second call harmless.
    if (reconnectThread_.joinable() && reconnectThread_.get_id() != std::this_thread::get_id())
        reconnectThread_.join();
}

void TCPClient::onSessionAccepted(const SessionPtr&)
{
    LOG_ERROR(logger(), "unreachable code: common::network::TCPClient::onSessionAccepted");
}

void TCPClient::onAcceptFailed(const SessionPtr&)
{
    LOG_ERROR(logger(), "unreachable code: common::network::TCPClient::onAcceptFailed");
}

void TCPClient::onSessionConnected(const SessionPtr&)
{
    connected_ = true;
    failures_ = 0;
}

void TCPClient::onConnectFailed(const SessionPtr&)
{
    ++failures_;
    connected_ = false;
    dumpCachedMessages();
    reconnectEnabled_ = true;
}

void TCPClient::onSessionClosed(const SessionPtr&)
{
    connected_ = false;
    dumpCachedMessages();
    // Does not undo a stop(): stop_ stays set and bars attempts until enableReconnect().
    reconnectEnabled_ = true;
}

bool TCPClient::shouldReconnect()
{
    return true;
}

void TCPClient::enableReconnect()
{
    communicator_->allowConnect();
    // Forgets the last attempt, so the next pass need not wait out the interval.
    attemptMade_ = false;
    stop_ = false;
    reconnectEnabled_ = true;
    wake_.notify_all();
}

void TCPClient::stop()
{
    // The flags go before the disconnect, so that a loop coming back from the ended connection
    // finds them set and starts no new attempt.
    reconnectEnabled_ = false;
    stop_ = true;
    communicator_->disconnect();
}

void TCPClient::stopAndWait()
{
    stop();
    if (std::this_thread::get_id() == reconnectThread_.get_id())
        return; // the report this would wait for can only run on this very thread
    const auto deadline = std::chrono::steady_clock::now() + kStopWaitLimit;
    // connected_ is cleared by the observer calls, so this polls for their effect.
    while (connected_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kStopWaitStep);
    if (connected_)
        LOG_WARNING(logger(), "the connection did not report its end in time");
}

void TCPClient::send(const std::string& text)
{
    if (text.size() > kMaxFramePayload)
    {
        LOG_ERROR(logger(), "Failed to send message with size "
                                << text.size() << ": message size is too big for packing with single call");
        return;
    }
    std::lock_guard<std::mutex> lock(sendMutex_);
    // A text the link refuses falls through to the cache. The lock spans both the test and the
    // push, so a drain cannot finish in between and leave the text behind.
    if (connected_ && !holdingBack_ && communicator_->send(text))
        return;
    cache_.push(CachedMessage{text, Poco::LocalDateTime()});
}

bool TCPClient::completeHandshake(const SessionPtr& session, const std::vector<std::string>& firstMessages,
                                  const std::function<void()>& beforeCache)
{
    bool allSent = true;
    {
        // Held over the first messages so that no send() from another thread gets in before them.
        std::lock_guard<std::mutex> lock(sendMutex_);
        session->setHandshakeComplete();
        for (const std::string& text : firstMessages)
        {
            if (!communicator_->send(text))
            {
                LOG_WARNING(logger(), "first message not sent, the link is gone: " << text);
                allSent = false;
            }
        }
        if (!beforeCache)
        {
            drainCacheLocked();
            return allSent;
        }
        // From here send() caches. The lock is released before beforeCache() runs because that may
        // call send(), which takes the same non-recursive mutex.
        holdingBack_ = true;
    }
    // Its destructor runs on return and also when beforeCache() throws, so texts are not held back
    // for good. Clearing the flag and draining under one lock keeps newer texts behind the cached
    // ones.
    struct DrainAtEnd
    {
        TCPClient& client;
        ~DrainAtEnd()
        {
            std::lock_guard<std::mutex> lock(client.sendMutex_);
            client.holdingBack_ = false;
            client.drainCacheLocked();
        }
    } drain{*this};
    beforeCache();
    return allSent;
}

void TCPClient::drainCacheLocked()
{
    CachedMessage message;
    // A refused text is logged and not put back; sendMutex_ keeps send() from adding more, so the
    // loop ends with the cache empty.
    while (cache_.pop(message, 0))
    {
        if (!communicator_->send(message.text))
            LOG_WARNING(logger(), "cached message not sent, the link is gone: " << message.text);
    }
}

void TCPClient::dumpCachedMessages()
{
    if (cache_.empty())
        return;
    LOG_WARNING(logger(), "++++++++++++ Dumping cached messages... ++++++++++++");
    CachedMessage message;
    while (cache_.pop(message, 0))
    {
        LOG_WARNING(logger(),
                    "++ " << message.text << " ++ at " << Poco::DateTimeFormatter::format(message.time, "%H:%M:%S.%i"));
    }
    LOG_WARNING(logger(), "---------------- Dumping completed. ----------------");
}

bool TCPClient::attemptIsDue() const
{
    if (!attemptMade_)
        return true;
    // lastAttempt_ holds the bare tick count of the steady clock, so the time point is rebuilt
    // from it before subtracting.
    const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastAttempt_));
    return std::chrono::steady_clock::now() - last >= interval_.load();
}

void TCPClient::attemptConnection()
{
    // Stamped at the start, so the interval runs from start to start: with the default 3 s, an
    // attempt that took 5 s leaves the next one due at once.
    lastAttempt_ = std::chrono::steady_clock::now().time_since_epoch().count();
    attemptMade_ = true;
    try
    {
        communicator_->connect();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception");
    }
}

void TCPClient::reconnectThreadEntry()
{
    std::unique_lock<std::mutex> lock(wakeMutex_);
    while (!terminated_)
    {
        // Released for the whole attempt: terminate() needs this mutex before it reaches
        // disconnect(), and would otherwise be stuck behind a running connection.
        lock.unlock();
        try
        {
            // The order matters: shouldReconnect() is asked last, only when an attempt would
            // really follow.
            if (!stop_ && reconnectEnabled_ && attemptIsDue() && shouldReconnect())
                attemptConnection();
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(logger(), "exception: " << e.what());
        }
        catch (...)
        {
            LOG_ERROR(logger(), "unknown exception");
        }
        lock.lock();
        // Only termination cuts the wait short; otherwise the loop looks at the flags again after
        // the full period.
        wake_.wait_for(lock, kPollPeriod, [this] { return terminated_.load(); });
    }
}

} // namespace common::network
