// common::network::WSClient: a client for one WebSocket connection at a time, exchanging whole
// text messages. Mode 0 (synchronous, the default): the owner calls receive() and every failure
// is thrown. Mode 1 (asynchronous): a receive thread named "wsclient" reports connection,
// messages, failures and the end to the observer.
//
// Guarantees:
// - wss:// is verified against the system's CAs (plus a configured CA file) and the host name,
//   with TLS 1.2 or later; plain ws:// is refused for any host but the loopback.
// - The opening handshake is HTTP/1.1. Each frame's opcode is honoured: pings are answered with
//   pongs, pongs ignored, fragments joined into one message, and only a close frame (or the end
//   of the connection) ends it. Messages up to 1 MiB are accepted; a larger one is an error.
// - disconnect() sends a close frame and waits for the server's answer a bounded time, then
//   shuts the socket down: it never hangs on a server that does not answer.
//
// - With a connect time-out set, an attempt (TCP connect, TLS handshake, the upgrade's answer)
//   ends within about that time, all of it together; without one the framework's apply.
// - cancelAttempts() ends an attempt in progress at once, from any thread, and makes every
//   later one fail at once until allowAttempts().
//
// Threads: connect, disconnect, setMode and send from the owner's thread (send from any
// thread); the receive thread in mode 1. The mutex guards the state and is held only briefly
// and during connect; sending and receiving work on a copy of the connection, taken under a
// lock of its own, so send never waits for an attempt in progress: it finds no connection and
// drops the text.
#pragma once

#include "common/LogSource.h"
#include "common/RunnableEx.h"
#include "common/UnicastNotifier.h"
#include "common/network/WSClientObserver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace common::network {

class WSClientImpl;

class WSClient : public UnicastNotifier<WSClientObserver>, public RunnableEx, public LogSource
{
public:
    static constexpr int kMaxMessageSize = 1 << 20;

    WSClient();
    ~WSClient() override;

    // 0 synchronous, 1 asynchronous. Throws Poco::Exception "WSClient mode can't be changed in
    // connected state" while connected.
    void setMode(int mode);
    int mode() const { return mode_; }

    // ws://host:port/ws; host must be the loopback ("localhost", 127.x.x.x, ::1).
    void connect(const std::string& host, std::uint16_t port);
    // ws://<loopback>[:port][/path] or wss://host[:port][/path]; the path defaults to "/".
    void connect(const std::string& url);
    void disconnect();
    // Sends text as one final text frame; nothing without a connection.
    void send(const std::string& text);
    // One whole message into text: true; false when the connection has ended or there is none.
    bool receive(std::string& text);
    bool isConnected() const { return connected_; }

    // A PEM file of CAs trusted for wss:// besides the system's (tests, private deployments).
    void setTrustedCertificates(const std::string& caFile);
    // How long disconnect() waits for the server's answer to its close frame.
    void setCloseTimeout(std::chrono::milliseconds timeout) { closeTimeout_ = timeout; }
    // Bounds each connect attempt; zero or less: the framework's time-outs.
    void setConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }
    // Any thread. The failed attempt is reported as any failed attempt is.
    void cancelAttempts();
    void allowAttempts();

protected:
    void runImpl() override;

private:
    struct Target;
    class AttemptScope;

    void open(const Target& target);
    std::shared_ptr<WSClientImpl> attempt(const Target& target);
    bool attemptsCancelled() const;
    void report(int code, const std::string& text);
    template<class Action>
    bool guarded(const char* unknownText, Action action);
    bool readMessage(WSClientImpl& connection, std::string& text);
    void waitForReceiver();
    std::shared_ptr<WSClientImpl> currentConnection() const;
    void setConnection(std::shared_ptr<WSClientImpl> connection);

    std::atomic<bool> connected_{false};
    std::atomic<int> mode_{0};
    mutable std::recursive_mutex mutex_;
    mutable std::mutex connectionMutex_; // guards connection_ alone
    std::shared_ptr<WSClientImpl> connection_;
    std::string caFile_;
    std::atomic<std::chrono::milliseconds> closeTimeout_{std::chrono::seconds(5)};
    std::atomic<std::chrono::milliseconds> connectTimeout_{std::chrono::milliseconds(0)};
    std::atomic<std::thread::id> receiverThread_{};

    // The attempt in progress, which cancelAttempts() may cut short from another thread.
    mutable std::mutex attemptMutex_;
    std::condition_variable attemptChanged_;
    int attemptDescriptor_ = -1; // a descriptor of the attempt's socket, -1 between attempts
    bool attemptsCancelled_ = false;
};

} // namespace common::network
