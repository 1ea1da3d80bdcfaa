// service::NotificationServerConnector: the service's client of the remote notifications
// server. It keeps one WebSocket open to wss://<host>:<port>/ws (plain ws:// only when
// "notifications.server.secure" is false, which the client allows to a loopback host only),
// sends the accounts manager's texts, hands every message received to its observer, and
// connects again "notifications.server.reconnectTimeout" ms after a lost connection or a
// failed attempt.
//
// Guarantees:
// - Nobody waits on the server: every attempt, the first included, runs on a reconnect task
//   (a thread of its own), and each is bounded by "notifications.server.connectTimeout".
// - send never waits for an attempt in progress: without an open connection the text is
//   dropped (and still logged).
// - send never waits on the server either: the client queues the text (bounded), and a server
//   that stops reading has the connection given up and made again (WSClient, mode 1).
// - At most one task is pending; a task whose attempt fails hands over to the next one
//   without ending itself early, and stop() returns only when every task has ended. stop()
//   cuts an attempt in progress short (a name lookup and a connect included), so it never
//   waits for the connect time-out; closing the connection is bounded by the client's close
//   time-out.
// - Logged texts have their token values masked.
//
// Threads: connect and stop on the owner's thread; send from any thread; the client's receive
// thread and the tasks call the observer. The mutex is held by a task's wait only, and taken
// briefly by stop; an attempt (which may wait for the last connection to end) holds a lock of
// its own, which stop never takes: stop cuts it short and joins its task. The task handles
// have a lock of their own.
#pragma once

#include "common/LogSource.h"
#include "common/network/WSClient.h"
#include "common/network/WSClientObserver.h"
#include "service/web/NotificationServerLink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Poco::Util {
class AbstractConfiguration;
}

namespace service {

class NotificationServerConnector : public NotificationServerLink,
                                    public common::network::WSClientObserver,
                                    public LogSource
{
public:
    static constexpr int kDefaultReconnectTimeout = 10000;
    static constexpr int kDefaultConnectTimeout = 10000;

    // The configuration is read by connect and by every task; it must outlive the connector.
    explicit NotificationServerConnector(const Poco::Util::AbstractConfiguration& configuration);
    ~NotificationServerConnector() override;

    NotificationServerConnector(const NotificationServerConnector&) = delete;
    NotificationServerConnector& operator=(const NotificationServerConnector&) = delete;

    // Reads the server's settings and starts the first attempt on a task; returns at once.
    void connect() override;
    void send(const std::string& text) override;
    // May be called more than once.
    void stop() override;

    // common::network::WSClientObserver
    void onConnected() override;
    void onDisconnected() override;
    void onError(int code, const std::string& text) override;
    void onMessageReceived(const std::string& text) override;

private:
    // Body of a reconnect task: waits the reconnect time-out (unless it is the first attempt),
    // then makes one attempt.
    void reconnect(bool wait);
    void attempt();
    void startTask(bool wait);
    int readInt(const std::string& key, int defaultValue) const;
    std::uint16_t readPort() const;
    bool readSecure() const;

    std::mutex mutex_; // a task's wait
    std::condition_variable wake_;
    std::mutex attemptMutex_; // the settings and an attempt
    std::atomic<bool> stop_{false};
    common::network::WSClient client_;
    const Poco::Util::AbstractConfiguration& configuration_;
    std::string host_;
    std::uint16_t port_ = 0;
    bool secure_ = true;

    std::mutex tasksMutex_;
    std::thread task_;
    // Handles of tasks that handed over from their own thread; joined by the next start or stop.
    std::vector<std::thread> retired_;
};

} // namespace service
