// common::network::TCPClient: a client of the local link that keeps itself connected. Its own
// thread connects to the endpoint every few seconds while reconnecting is enabled and
// shouldReconnect() agrees, and is the I/O thread of the connection while one exists. Texts
// sent while the link is not ready are cached with their local time; the subclass greets the
// server and, on the answer, calls completeHandshake(), which sends the cache in order.
//
// Guarantees:
// - send(), the cache and its drain share one lock: a text sent from any thread while the
//   handshake completes goes out after the cached ones, never lost in between.
// - Attempts are at least the interval apart (3 s) by a steady clock, so a change of the
//   wall clock neither stalls nor hurries them.
// - stop() is never lost: a connect that starts while or after it is called does not connect
//   (until enableReconnect()).
// - An exception out of a connect attempt is logged and the thread goes on.
// - A closed link or a failed attempt discards the cache with a dump in the log.
//
// Threads: the observer calls (and so the subclass's greeting and message handling) run on
// the reconnect thread. send, enableReconnect and stop may be called from any thread;
// stopAndWait from any thread but the reconnect thread. A subclass calls terminate() first
// in its destructor, since the reconnect thread calls into it.
#pragma once

#include "common/LogSource.h"
#include "common/network/CommunicatorObserver.h"
#include "common/network/SyncQueue.h"

#include <Poco/LocalDateTime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common::network {

class ClientCommunicator;

class TCPClient : public CommunicatorObserver, public LogSource
{
public:
    struct CachedMessage
    {
        std::string text;
        Poco::LocalDateTime time;
    };

    explicit TCPClient(const std::string& loggerName);
    virtual ~TCPClient();

    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    // The subclass handles the greeting and the messages.
    void onMessageReceived(const SessionPtr& session, const std::string& text) override = 0;
    // Cannot happen on a client: logged as "unreachable code: ...".
    void onSessionAccepted(const SessionPtr& session) override;
    void onAcceptFailed(const SessionPtr& session) override;
    // Overrides call these: connected flag, failure count, cache and reconnecting.
    void onSessionConnected(const SessionPtr& session) override;
    void onConnectFailed(const SessionPtr& session) override;
    void onSessionClosed(const SessionPtr& session) override;
    // Asked before every attempt, at most every 300 ms; an override sets the endpoint and
    // answers false while there is nothing to connect to.
    virtual bool shouldReconnect();

    void enableReconnect();
    // Disables reconnecting and ends the connection; the thread goes on idling.
    void stop();
    // stop(), then waits until the closed connection has been reported (at most 10 s).
    void stopAndWait();
    // Sends when the link is greeted; otherwise caches the text with its time. A text over
    // 65535 bytes is refused with a logged error.
    void send(const std::string& text);
    // Logs and discards every cached text; sends nothing.
    void dumpCachedMessages();

    const std::shared_ptr<ClientCommunicator>& communicator() const { return communicator_; }
    bool isConnected() const { return connected_; }
    // Consecutive failed attempts.
    int failures() const { return failures_; }
    std::size_t cachedCount() const { return cache_.size(); }

protected:
    // On the server's answer to the greeting: marks the handshake complete, sends the
    // subclass's first messages and then the cache, in order, under the send lock. A first
    // message the link refuses (it is gone) is logged; false then, so that the subclass keeps
    // what it must not lose. beforeCache, when given, runs between the first messages and the
    // cache, without the lock: a text sent meanwhile (from it or any thread) is cached and goes
    // out after the older ones.
    bool completeHandshake(const SessionPtr& session,
                           const std::vector<std::string>& firstMessages = std::vector<std::string>(),
                           const std::function<void()>& beforeCache = std::function<void()>());
    void resetFailures() { failures_ = 0; }
    void setReconnectInterval(std::chrono::milliseconds interval) { interval_ = interval; }
    // Ends reconnecting for good and joins the thread; idempotent.
    void terminate();

private:
    void reconnectThreadEntry();
    bool attemptIsDue() const;
    void attemptConnection();
    // Under sendMutex_: sends the cache in order; what the link refuses is logged.
    void drainCacheLocked();

    std::shared_ptr<ClientCommunicator> communicator_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> reconnectEnabled_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<int> failures_{0};
    std::atomic<std::chrono::milliseconds> interval_{std::chrono::seconds(3)};
    std::atomic<bool> attemptMade_{false};
    std::atomic<std::chrono::steady_clock::rep> lastAttempt_{0};
    SyncQueue<CachedMessage> cache_;
    std::mutex sendMutex_;
    bool holdingBack_ = false; // under sendMutex_: send() caches while completeHandshake waits
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread reconnectThread_;
};

} // namespace common::network
