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
// - With a connect time-out set, an attempt (name lookup, TCP connect, TLS handshake, the
//   upgrade's answer) ends within about that time, all of it together; without one the
//   framework's apply.
// - cancelAttempts() ends an attempt in progress at once, from any thread, whatever step it is
//   in (a name lookup that cannot be interrupted is left to end alone), and makes every later
//   one fail at once until allowAttempts().
// - send() never waits on the socket or the server. Frames go out in order through a bounded
//   queue. A full queue, or a frame that cannot go out within the send time-out, gives the
//   connection up: in mode 1 the reason goes to onError and the connection ends as after any
//   other failure (onDisconnected); the frames not sent are counted in the log.
// - Each connection has one thread of its own that alone reads and writes its socket and TLS
//   session, so the server may update its keys, or ask for a renegotiation (TLS 1.2), at any
//   moment. A read never waits behind a blocked write, nor a write behind a read.
// - disconnect() is bounded by the close time-out even while a write is blocked. The end is a
//   close frame, then (wss) TLS's close_notify when the socket can take it.
// - Mode 1: a connection that ends (a close from the server, a failure, disconnect) is ended by
//   the thread that takes it from the client, the receive thread or disconnect's caller, with
//   no lock held: its close frame gets the close time-out to go out there (a warning says when
//   it did not), while sends find no connection.
// - wss:// ends as ws:// does when the connection ends without TLS's close_notify (our own
//   shutdown, or the server's): the end of the connection, not an error.
//
// Threads: connect, disconnect, setMode and send from the owner's thread (send from any
// thread); the receive thread in mode 1, and the connection's own. The mutex guards the state
// and is held only briefly and during connect; sending and receiving work on a copy of the
// connection, taken under a lock of its own, so send never waits for an attempt in progress:
// it finds no connection and drops the text.
#pragma once

#include "common/LogSource.h"
#include "common/RunnableEx.h"
#include "common/UnicastNotifier.h"
#include "common/network/WSClientImpl.h"
#include "common/network/WSClientObserver.h"

#include <Poco/Net/SocketAddress.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace common::network {

class WSTransport;
class WakeEvent;

class WSClient : public UnicastNotifier<WSClientObserver>, public RunnableEx, public LogSource
{
public:
    static constexpr int kMaxMessageSize = 1 << 20;
    static constexpr std::size_t kDefaultQueuedMessages = 4096;
    static constexpr std::size_t kDefaultQueuedBytes = 4 << 20;
    static constexpr std::chrono::milliseconds kDefaultSendTimeout{3000};
    static constexpr std::chrono::milliseconds kDefaultCloseTimeout{500};

    // Turns a host name into an address; throws when it cannot.
    using Lookup = std::function<Poco::Net::SocketAddress(const std::string& host, std::uint16_t port)>;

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
    // Mode 1, for the next connection: how much may wait to go out, and how long one frame may
    // take to go out, before the connection is given up.
    void setSendLimits(std::size_t messages, std::size_t bytes);
    void setSendTimeout(std::chrono::milliseconds timeout);
    // The system's resolver unless set (tests).
    void setLookup(Lookup lookup);
    // Any thread. The failed attempt is reported as any failed attempt is.
    void cancelAttempts();
    void allowAttempts();

protected:
    void runImpl() override;

private:
    struct Target;
    class PendingLookup;
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    void open(const Target& target);
    std::shared_ptr<WSClientImpl> attempt(const Target& target);
    Poco::Net::SocketAddress lookUp(const Target& target, const Deadline& deadline);
    std::shared_ptr<WSClientImpl> openAt(const Target& target, const Poco::Net::SocketAddress& address,
                                         const Deadline& deadline);
    void connectSocket(int descriptor, const Poco::Net::SocketAddress& address, const Deadline& deadline);
    void flushAll(WSTransport& transport, const Deadline& deadline) const;
    void handshake(WSTransport& transport, const Deadline& deadline) const;
    std::string upgrade(WSTransport& transport, const Target& target, const Deadline& deadline) const;
    void awaitReady(int descriptor, short events, const Deadline& deadline) const;
    bool attemptsCancelled() const;
    void report(int code, const std::string& text);
    template<class Action>
    bool guarded(const char* unknownText, Action action);
    bool readMessage(WSClientImpl& connection, std::string& text);
    void waitForReceiver(WSClientImpl* closing);
    std::shared_ptr<WSClientImpl> currentConnection() const;
    // The connection before: whoever takes it ends it (endConnection) outside the locks.
    [[nodiscard]] std::shared_ptr<WSClientImpl> exchangeConnection(std::shared_ptr<WSClientImpl> connection);
    void endConnection(WSClientImpl* connection);

    std::atomic<bool> connected_{false};
    std::atomic<int> mode_{0};
    mutable std::recursive_mutex mutex_;
    mutable std::mutex connectionMutex_; // guards connection_ alone
    std::shared_ptr<WSClientImpl> connection_;
    std::string caFile_;
    std::atomic<std::chrono::milliseconds> closeTimeout_{kDefaultCloseTimeout};
    std::atomic<std::chrono::milliseconds> connectTimeout_{std::chrono::milliseconds(0)};
    std::atomic<std::thread::id> receiverThread_{};
    WSClientImpl::Limits sendLimits_{kDefaultQueuedMessages, kDefaultQueuedBytes, kDefaultSendTimeout}; // mutex_
    Lookup lookup_;                                                                                     // mutex_

    // The attempt in progress, which cancelAttempts() may cut short from another thread.
    mutable std::mutex attemptMutex_;
    bool attemptsCancelled_ = false;
    std::unique_ptr<WakeEvent> cancelEvent_; // readable while attempts are cancelled
};

} // namespace common::network
