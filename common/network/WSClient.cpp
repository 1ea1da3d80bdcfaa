#include "common/network/WSClient.h"

#include "common/Log.h"
#include "platform/Folders.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPMessage.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common::network {

struct WSClient::Target
{
    bool secure = false;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    std::string url; // when set, read by open() after its log line, so a bad address is an attempt that fails

    static Target ofUrl(const std::string& url);
};

WSClient::Target WSClient::Target::ofUrl(const std::string& url)
{
    const Poco::URI uri(url);
    const std::string scheme = Poco::toLower(uri.getScheme());
    if (scheme != "ws" && scheme != "wss")
        throw Poco::InvalidArgumentException("not a WebSocket address", url);
    Target target;
    target.secure = scheme == "wss";
    target.host = uri.getHost();
    target.port = uri.getPort() != 0 ? uri.getPort() : (target.secure ? 443 : 80);
    target.path = uri.getPathAndQuery().empty() ? "/" : uri.getPathAndQuery();
    return target;
}

namespace {

using Poco::Net::WebSocket;

constexpr std::chrono::milliseconds kReceiverPoll{10};

[[noreturn]] void throwCancelled()
{
    throw Poco::Exception("the connection attempt was cancelled");
}

// A descriptor a call just made, or its failure as an exception.
int madeDescriptor(int value, const char* failure)
{
    if (value < 0)
        throw Poco::IOException(failure, std::strerror(errno));
    return value;
}

bool isLoopbackHost(const std::string& host)
{
    if (Poco::icompare(host, "localhost") == 0)
        return true;
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(host, address) && address.isLoopback();
}

// System CAs plus the configured file, TLS 1.2 or later, and the host name (or address)
// checked by the TLS library during the handshake.
Poco::Net::Context::Ptr makeContext(const std::string& host, const std::string& caFile)
{
    static const bool initialized = [] {
        Poco::Net::initializeSSL();
        return true;
    }();
    (void)initialized;
    Poco::Net::Context::Params params;
    params.caLocation = caFile;
    params.loadDefaultCAs = true;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.verificationDepth = 9;
    params.cipherList = "HIGH:!aNULL:!eNULL:!MD5:!RC4";
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // The end of the connection without a close_notify ends it as on plain ws: messages are
    // framed, so nothing is cut short unseen. Otherwise the read would be a fatal error whose
    // alert the receive thread writes into the session while the writer may be writing.
    SSL_CTX_set_options(context->sslContext(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    context->enableExtendedCertificateVerification(false);
    X509_VERIFY_PARAM* verify = SSL_CTX_get0_param(context->sslContext());
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    Poco::Net::IPAddress address;
    const int set = Poco::Net::IPAddress::tryParse(host, address)
                        ? X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str())
                        : X509_VERIFY_PARAM_set1_host(verify, host.c_str(), host.size());
    if (set != 1)
        throw Poco::Net::SSLException("cannot check the server's name", host);
    return context;
}

} // namespace

// One open connection: the session, the handshake's request and answer, and the WebSocket.
// In mode 1 its frames go out through a queue with a writer of its own.
class WSClientImpl
{
public:
    // Over a connected socket: the TLS handshake (wss) and the upgrade, each bounded by limit.
    WSClientImpl(const Poco::Net::StreamSocket& connected, bool secure, const std::string& host, std::uint16_t port,
                 const std::string& path, const std::string& caFile, const Poco::Timespan& limit)
        : descriptor_(madeDescriptor(::fcntl(connected.impl()->sockfd(), F_DUPFD_CLOEXEC, 0),
                                     "cannot keep hold of the connection"))
        , session_(std::make_unique<Poco::Net::HTTPClientSession>(sessionSocket(connected, secure, host, caFile)))
        , request_(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1)
    {
        request_.setHost(host, port);
        socket_ = std::make_unique<WebSocket>(*session_, request_, response_);
        if (limit.totalMicroseconds() > 0)
        {
            // The attempt's bound is not the open connection's: reads and writes get the
            // framework's usual time-out again.
            const Poco::Timespan usual(60, 0);
            socket_->setReceiveTimeout(usual);
            socket_->setSendTimeout(usual);
        }
        socket_->setMaxPayloadSize(WSClient::kMaxMessageSize);
    }

    // Never waits: a sender may let go of the last copy, and a sender never waits on the server.
    ~WSClientImpl()
    {
        if (frames_)
        {
            forceShutdown();
            frames_.reset();
        }
    }

    WSClientImpl(const WSClientImpl&) = delete;
    WSClientImpl& operator=(const WSClientImpl&) = delete;

    WebSocket& socket() { return *socket_; }

    // The TLS handshake happens here, for wss.
    static Poco::Net::StreamSocket sessionSocket(const Poco::Net::StreamSocket& connected, bool secure,
                                                 const std::string& host, const std::string& caFile)
    {
        if (!secure)
            return connected;
        return Poco::Net::SecureStreamSocket::attach(connected, host, makeContext(host, caFile));
    }

    // From now on frames are queued, never written by the caller. Giving up tells giveUp, then
    // shuts the socket down.
    void queueFrames(const OutgoingFrames::Limits& limits, std::chrono::milliseconds closeTimeout,
                     const OutgoingFrames::GiveUp& giveUp, Poco::Logger& logger)
    {
        closeTimeout_ = closeTimeout;
        frames_ = std::make_unique<OutgoingFrames>(
            limits, [this](const OutgoingFrames::Frame& frame) { write(frame); },
            [this, giveUp](int code, const std::string& reason) {
                giveUp(code, reason); // before the receiver sees the end
                ::shutdown(descriptor_.get(), SHUT_RDWR);
            },
            logger);
    }

    void sendFrame(const void* data, int length, int flags)
    {
        if (frames_)
        {
            frames_->push({std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)), flags});
            return;
        }
        std::lock_guard<std::mutex> lock(sendMutex_);
        socket_->sendFrame(data, length, flags);
    }

    // The close frame, once whoever starts the closing; nothing is sent after it.
    void sendClose()
    {
        if (closeSent_.exchange(true))
            return;
        if (frames_)
        {
            frames_->push({std::string(), WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE});
            frames_->finish();
            return;
        }
        std::lock_guard<std::mutex> lock(sendMutex_);
        socket_->shutdown();
    }

    // Wakes a pending read, and a blocked write, for good; the frames not sent are only
    // counted. Nothing is written: the socket may be shut down because its writes no longer go
    // out.
    void forceShutdown()
    {
        if (frames_)
            frames_->abandon();
        ::shutdown(descriptor_.get(), SHUT_RDWR);
    }

    // Mode 1: the close frame (ours, or the answer to the server's) gets the close time-out to
    // go out; then the socket is shut down, which ends a writer still blocked. False when the
    // close frame did not go out in time.
    bool end()
    {
        if (!frames_)
            return true;
        const bool written = !closeSent_ || frames_->waitWritten(closeTimeout_);
        forceShutdown();
        return written;
    }

private:
    void write(const OutgoingFrames::Frame& frame)
    {
        if ((frame.flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_CLOSE)
            socket_->shutdown();
        else
            socket_->sendFrame(frame.payload.data(), static_cast<int>(frame.payload.size()), frame.flags);
    }

    const platform::Descriptor descriptor_; // the socket's, of our own, to shut it down from any thread
    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
    Poco::Net::HTTPRequest request_;
    Poco::Net::HTTPResponse response_;
    std::unique_ptr<WebSocket> socket_;
    std::mutex sendMutex_;
    std::atomic<bool> closeSent_{false};
    std::chrono::milliseconds closeTimeout_{0};
    std::unique_ptr<OutgoingFrames> frames_; // mode 1; ends before the socket it writes to
};

// An eventfd that poll() sees as readable from raise() until clear().
class WSClient::WakeEvent
{
public:
    WakeEvent() : event_(madeDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "cannot create an event")) {}

    void raise()
    {
        const std::uint64_t one = 1;
        if (::write(event_.get(), &one, sizeof one) < 0)
            throw Poco::IOException("cannot raise an event", std::strerror(errno));
    }

    // One read takes the whole count.
    void clear()
    {
        std::uint64_t count = 0;
        if (::read(event_.get(), &count, sizeof count) < 0 && errno != EAGAIN)
            throw Poco::IOException("cannot clear an event", std::strerror(errno));
    }

    int descriptor() const { return event_.get(); }

private:
    platform::Descriptor event_;
};

// A name lookup cannot be interrupted: it runs on a thread of its own, which an attempt that is
// cancelled or out of time leaves behind to end alone. The thread holds nothing of the client.
class WSClient::PendingLookup
{
public:
    static std::shared_ptr<PendingLookup> start(const Lookup& lookup, const std::string& host, std::uint16_t port)
    {
        auto pending = std::make_shared<PendingLookup>();
        std::thread([pending, lookup, host, port] { pending->run(lookup, host, port); }).detach();
        return pending;
    }

    // Readable once the lookup has ended.
    int descriptor() const { return done_.descriptor(); }

    Poco::Net::SocketAddress result() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_)
            std::rethrow_exception(error_);
        return *address_;
    }

private:
    void run(const Lookup& lookup, const std::string& host, std::uint16_t port)
    {
        std::optional<Poco::Net::SocketAddress> address;
        std::exception_ptr error;
        try
        {
            address = lookup(host, port);
        }
        catch (...)
        {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            address_ = address;
            error_ = error;
        }
        done_.raise();
    }

    mutable std::mutex mutex_;
    std::optional<Poco::Net::SocketAddress> address_;
    std::exception_ptr error_;
    WakeEvent done_;
};

// The attempt in progress as cancelAttempts() and its deadline see it once its socket is
// connected: the receiving side is shut down when either comes, which ends whatever the attempt
// waits for (the TLS handshake, the answer) and leaves writes alone. The scope keeps a
// descriptor of its own for it, so a descriptor the framework closes on a failure is never
// touched.
class WSClient::AttemptScope
{
public:
    AttemptScope(WSClient& client, const Poco::Net::StreamSocket& socket, const Deadline& deadline) : client_(client)
    {
        std::lock_guard<std::mutex> lock(client_.attemptMutex_);
        client_.attemptDescriptor_ = ::fcntl(socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
        if (client_.attemptDescriptor_ < 0)
            throw Poco::IOException("cannot watch the connection attempt", std::strerror(errno));
        if (client_.attemptsCancelled_)
            ::shutdown(client_.attemptDescriptor_, SHUT_RD);
        if (deadline)
            timer_ = std::thread([this, at = *deadline] { expireAt(at); });
    }

    ~AttemptScope()
    {
        {
            std::lock_guard<std::mutex> lock(client_.attemptMutex_);
            ::close(client_.attemptDescriptor_);
            client_.attemptDescriptor_ = -1;
            ended_ = true;
        }
        client_.attemptChanged_.notify_all();
        if (timer_.joinable())
            timer_.join();
    }

    AttemptScope(const AttemptScope&) = delete;
    AttemptScope& operator=(const AttemptScope&) = delete;

private:
    void expireAt(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(client_.attemptMutex_);
        if (client_.attemptChanged_.wait_until(lock, deadline, [this] { return ended_; }))
            return;
        ::shutdown(client_.attemptDescriptor_, SHUT_RD);
    }

    WSClient& client_;
    bool ended_ = false; // guarded by the client's attempt mutex
    std::thread timer_;
};

WSClient::WSClient()
    : RunnableEx("wsclient")
    , LogSource("wsclient")
    , lookup_([](const std::string& host, std::uint16_t port) { return Poco::Net::SocketAddress(host, port); })
    , cancelEvent_(std::make_unique<WakeEvent>())
{
    setMode(0);
}

WSClient::~WSClient()
{
    try
    {
        disconnect();
    }
    catch (...)
    {
        LOG_INFO(logger(), "exception caugth at ~WSClient");
    }
    stopAndJoin();
}

void WSClient::setMode(int mode)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (connected_)
        throw Poco::Exception("WSClient mode can't be changed in connected state", 0);
    mode_ = mode;
}

void WSClient::setTrustedCertificates(const std::string& caFile)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    caFile_ = caFile;
}

void WSClient::setSendLimits(std::size_t messages, std::size_t bytes)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sendLimits_.frames = messages;
    sendLimits_.bytes = bytes;
}

void WSClient::setSendTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sendLimits_.sendTimeout = timeout;
}

void WSClient::setLookup(Lookup lookup)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    lookup_ = std::move(lookup);
}

void WSClient::report(int code, const std::string& text)
{
    try
    {
        notify(&WSClientObserver::onError, code, text);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
}

// Runs the action; in mode 0 a failure is thrown, in mode 1 it goes to onError.
template<class Action>
bool WSClient::guarded(const char* unknownText, Action action)
{
    try
    {
        action();
        return true;
    }
    catch (const Poco::Exception& e)
    {
        if (mode_ == 0)
            throw;
        report(e.code(), e.displayText());
    }
    catch (...)
    {
        if (mode_ == 0)
            throw;
        report(-1, unknownText);
    }
    return false;
}

void WSClient::connect(const std::string& host, std::uint16_t port)
{
    Target target;
    target.host = host;
    target.port = port;
    target.path = "/ws";
    open(target);
}

void WSClient::connect(const std::string& url)
{
    Target target;
    target.url = url;
    open(target);
}

void WSClient::open(const Target& given)
{
    disconnect();
    std::shared_ptr<WSClientImpl> previous; // none after the disconnect; let go outside the lock all the same
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LOG_INFO(logger(), "WSClient connecting...");
    guarded("unknown exception on connect", [&] {
        const Target target = given.url.empty() ? given : Target::ofUrl(given.url);
        if (!target.secure && !isLoopbackHost(target.host))
            throw Poco::InvalidArgumentException("plain ws:// is allowed to the loopback only", target.host);
        const std::shared_ptr<WSClientImpl> connection = attempt(target);
        if (mode_ == 1)
            connection->queueFrames(
                sendLimits_, closeTimeout_.load(),
                [this](int code, const std::string& reason) { report(code, reason); }, logger());
        previous = exchangeConnection(connection);
        connected_ = true;
        if (mode_ == 1)
            start();
    });
    if (!connected_)
        notify(&WSClientObserver::onDisconnected);
}

std::shared_ptr<WSClientImpl> WSClient::attempt(const Target& target)
{
    const std::chrono::milliseconds limit = connectTimeout_.load();
    const Deadline deadline = limit.count() > 0 ? Deadline(std::chrono::steady_clock::now() + limit) : Deadline();
    try
    {
        return openAt(target, lookUp(target, deadline), deadline, limit);
    }
    catch (const Poco::Exception&)
    {
        if (attemptsCancelled())
            throwCancelled();
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            throw Poco::TimeoutException("no connection within " + std::to_string(limit.count()) + " ms");
        throw;
    }
}

Poco::Net::SocketAddress WSClient::lookUp(const Target& target, const Deadline& deadline)
{
    Poco::Net::IPAddress literal;
    if (!Poco::Net::IPAddress::tryParse(target.host, literal))
    {
        const std::shared_ptr<PendingLookup> pending = PendingLookup::start(lookup_, target.host, target.port);
        awaitReady(pending->descriptor(), POLLIN, deadline);
        // A stop that came while the name was looked up ends the attempt here.
        if (attemptsCancelled())
            throwCancelled();
        return pending->result();
    }
    return Poco::Net::SocketAddress(literal, target.port);
}

std::shared_ptr<WSClientImpl> WSClient::openAt(const Target& target, const Poco::Net::SocketAddress& address,
                                               const Deadline& deadline, std::chrono::milliseconds limit)
{
    Poco::Net::StreamSocket socket(address.family());
    AttemptScope scope(*this, socket, deadline);
    connectSocket(socket, address, deadline);
    // Each later step has the whole bound at most; the scope ends the attempt at its deadline.
    const Poco::Timespan bound(static_cast<Poco::Timespan::TimeDiff>(std::max<std::int64_t>(limit.count(), 0)) * 1000);
    if (bound.totalMicroseconds() > 0)
    {
        socket.setReceiveTimeout(bound);
        socket.setSendTimeout(bound);
    }
    return std::make_shared<WSClientImpl>(socket, target.secure, target.host, target.port, target.path, caFile_, bound);
}

// Without blocking, so that a cancel or the deadline ends the connect wherever it is.
void WSClient::connectSocket(Poco::Net::StreamSocket& socket, const Poco::Net::SocketAddress& address,
                             const Deadline& deadline)
{
    socket.connectNB(address);
    awaitReady(socket.impl()->sockfd(), POLLOUT, deadline);
    const int error = socket.impl()->socketError();
    if (error == ECONNREFUSED)
        throw Poco::Net::ConnectionRefusedException(address.toString(), error);
    if (error == ETIMEDOUT)
        throw Poco::TimeoutException(address.toString(), error);
    if (error != 0)
        throw Poco::Net::NetException(std::strerror(error), address.toString(), error);
    socket.setBlocking(true);
}

// Until the descriptor is ready for events; throws when attempts are cancelled or the deadline
// passes first.
void WSClient::awaitReady(int descriptor, short events, const Deadline& deadline) const
{
    for (;;)
    {
        pollfd watched[2] = {{descriptor, events, 0}, {cancelEvent_->descriptor(), POLLIN, 0}};
        int wait = -1;
        if (deadline)
        {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
        }
        const int ready = ::poll(watched, 2, wait);
        if (ready < 0 && errno != EINTR)
            throw Poco::IOException("cannot wait for the connection attempt", std::strerror(errno));
        if (ready > 0 && watched[1].revents != 0)
            throwCancelled();
        if (ready > 0)
            return;
        if (ready == 0 && wait == 0)
            throw Poco::TimeoutException("the connection attempt ran out of time");
    }
}

void WSClient::cancelAttempts()
{
    std::lock_guard<std::mutex> lock(attemptMutex_);
    attemptsCancelled_ = true;
    cancelEvent_->raise();
    if (attemptDescriptor_ >= 0)
        ::shutdown(attemptDescriptor_, SHUT_RD);
}

void WSClient::allowAttempts()
{
    std::lock_guard<std::mutex> lock(attemptMutex_);
    attemptsCancelled_ = false;
    cancelEvent_->clear();
}

bool WSClient::attemptsCancelled() const
{
    std::lock_guard<std::mutex> lock(attemptMutex_);
    return attemptsCancelled_;
}

void WSClient::disconnect()
{
    std::shared_ptr<WSClientImpl> closing;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        closing = currentConnection();
        if (closing)
        {
            LOG_INFO(logger(), "WSClient disconnecting...");
            try
            {
                guarded("unknown exception on disconnect", [&] { closing->sendClose(); });
            }
            catch (...)
            {
                connected_ = false;
                throw;
            }
        }
    }
    if (mode_ == 1)
        waitForReceiver(closing.get());
    std::shared_ptr<WSClientImpl> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        taken = exchangeConnection(nullptr);
        connected_ = false;
    }
    // The receive thread has taken and ended it, unless there is none (mode 0) or this is it.
    endConnection(taken.get());
}

// Whoever takes a connection from the client ends it, without a lock: a sender meanwhile finds
// no connection and never waits.
void WSClient::endConnection(WSClientImpl* connection)
{
    if (connection && !connection->end())
        LOG_WARNING(logger(), "the close frame did not go out in time; closing the connection");
}

std::shared_ptr<WSClientImpl> WSClient::currentConnection() const
{
    std::lock_guard<std::mutex> lock(connectionMutex_);
    return connection_;
}

std::shared_ptr<WSClientImpl> WSClient::exchangeConnection(std::shared_ptr<WSClientImpl> connection)
{
    std::lock_guard<std::mutex> lock(connectionMutex_);
    connection_.swap(connection);
    return connection;
}

// The receive thread ends on the server's answer to the close frame; a server that does not
// answer in time has the closing connection's socket shut down under it.
void WSClient::waitForReceiver(WSClientImpl* closing)
{
    if (std::this_thread::get_id() == receiverThread_.load())
    {
        requestStop(); // called by the observer from the receive thread: it ends on its own
        return;
    }
    if (!isRunning())
    {
        join();
        return;
    }
    requestStop();
    const auto deadline = std::chrono::steady_clock::now() + closeTimeout_.load();
    while (isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kReceiverPoll);
    if (isRunning())
    {
        LOG_WARNING(logger(), "no answer to the close frame; closing the connection");
        if (closing)
            closing->forceShutdown();
    }
    join();
}

void WSClient::send(const std::string& text)
{
    const std::shared_ptr<WSClientImpl> connection = currentConnection();
    if (!connection)
        return;
    guarded("unknown exception on send",
            [&] { connection->sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT); });
}

bool WSClient::receive(std::string& text)
{
    const std::shared_ptr<WSClientImpl> connection = currentConnection();
    text.clear();
    if (!connection)
        return false;
    bool received = false;
    guarded("unknown exception on receive", [&] { received = readMessage(*connection, text); });
    return received;
}

// Frames until one whole message; control frames are handled on the way.
bool WSClient::readMessage(WSClientImpl& connection, std::string& text)
{
    bool inMessage = false;
    for (;;)
    {
        Poco::Buffer<char> payload(0);
        int flags = 0;
        int length = 0;
        try
        {
            length = connection.socket().receiveFrame(payload, flags);
        }
        catch (const Poco::TimeoutException& e)
        {
            LOG_INFO(logger(), e.displayText());
            continue;
        }
        if (length <= 0 && flags == 0)
        {
            LOG_WARNING(logger(), "Zero frame received");
            return false;
        }
        const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
        switch (opcode)
        {
        case WebSocket::FRAME_OP_PING:
            connection.sendFrame(payload.begin(), length, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
            continue;
        case WebSocket::FRAME_OP_PONG:
            continue;
        case WebSocket::FRAME_OP_CLOSE:
            LOG_INFO(logger(), "Connection closed");
            connection.sendClose(); // the answer, unless we started the closing
            return false;
        case WebSocket::FRAME_OP_TEXT:
        case WebSocket::FRAME_OP_BINARY:
            if (inMessage)
                throw Poco::Net::WebSocketException("a new message began inside a fragmented one",
                                                    WebSocket::WS_ERR_INCOMPLETE_FRAME);
            inMessage = true;
            break;
        case WebSocket::FRAME_OP_CONT:
            if (!inMessage)
                throw Poco::Net::WebSocketException("a continuation frame outside a message",
                                                    WebSocket::WS_ERR_INCOMPLETE_FRAME);
            break;
        default:
            throw Poco::Net::WebSocketException("unknown frame opcode " + std::to_string(opcode),
                                                WebSocket::WS_ERR_INCOMPLETE_FRAME);
        }
        if (text.size() + static_cast<std::size_t>(length) > static_cast<std::size_t>(kMaxMessageSize))
            throw Poco::Net::WebSocketException("message larger than " + std::to_string(kMaxMessageSize) + " bytes",
                                                WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
        text.append(payload.begin(), static_cast<std::size_t>(length));
        if (flags & WebSocket::FRAME_FLAG_FIN)
            return true;
    }
}

void WSClient::runImpl()
{
    receiverThread_ = std::this_thread::get_id();
    notify(&WSClientObserver::onConnected);
    std::string text;
    // Reads on after a stop request too: the closing ends with the server's answer (or with
    // the socket shut down when that does not come).
    while (receive(text))
    {
        if (isStopRequested())
            continue;
        try
        {
            notify(&WSClientObserver::onMessageReceived, text);
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(logger(), "exception: " << e.what());
        }
    }
    notify(&WSClientObserver::onDisconnected);
    std::shared_ptr<WSClientImpl> ended;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        ended = exchangeConnection(nullptr);
        receiverThread_ = std::thread::id();
    }
    endConnection(ended.get());
}

} // namespace common::network
