/*
 * Opens a WebSocket connection, plain or over TLS, sends text on it and puts received frames
 * together into whole messages. An attempt goes from the name lookup through the connect, the TLS
 * handshake and the HTTP upgrade to a WSClientImpl that holds the live link; its waits go through
 * awaitReady(), which a cancel or the deadline can end. In mode 0 the caller fetches messages with
 * receive() and gets failures as exceptions, while in mode 1 a receive thread passes both to the
 * observers. mutex_ guards the settings and is held for a whole attempt, so the connection pointer
 * and the cancel flag have locks of their own and senders or a cancel need not wait for it.
 * Whoever swaps the connection out of the client is the one that ends it.
 */
#include "common/network/WSClient.h"

#include "common/Log.h"
#include "common/NameLookup.h"
#include "common/network/WSClientImpl.h"
#include "common/network/WSTransport.h"
#include "common/network/WakeEvent.h"
#include "common/network/WebSocketAccept.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPMessage.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common::network {

// Holds either the single parts or only url, and open() tells them apart by whether url is empty.
// secure is false unless ofUrl() sets it, so a target given by host and port is plain.
struct WSClient::Target
{
    bool secure = false;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    std::string url; // when set, read by open() after its log line, so a bad address is an attempt that fails

    static Target ofUrl(const std::string& url);
};

// The scheme is compared in lower case, so "WSS" is accepted too. A wss address without port and
// path gives port 443 and path "/"; a ws address gives port 80. The query stays part of the path,
// as the request line needs it.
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

// How often waitForReceiver() looks whether the receive thread has ended.
constexpr std::chrono::milliseconds kReceiverPoll{10};
// The framework's usual time-out of a step, for attempts without a bound of their own.
constexpr std::chrono::seconds kUsualTimeout{60};
// 16384 bytes. Without a limit, a server that never finishes its header would make the buffer grow
// until the deadline.
constexpr std::size_t kMaxUpgradeAnswer = 16 * 1024;

// attempt() also turns other failures into this one when a cancel was the cause, so callers see
// the same text wherever the attempt was cut off.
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

// Sixteen random bytes in Base64.
std::string webSocketKey()
{
    unsigned char bytes[16];
    // RAND_bytes() reports success only by 1; on other results the buffer must not be used as a
    // key.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw Poco::Net::WebSocketException("no random bytes for the handshake's key", WebSocket::WS_ERR_NO_HANDSHAKE);
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    // close() writes the last, incomplete group. Sixteen bytes are five groups of three and one
    // byte over, so the key has 24 characters and ends in "==".
    encoder.close();
    return out.str();
}

// A missing header reads as an empty string and fails like a wrong one. The two header words are
// compared without regard to case, but the accept value exactly, because case carries meaning in
// Base64. That value is derived from the key, so it ties the answer to this very request.
void checkUpgrade(const Poco::Net::HTTPResponse& response, const std::string& key)
{
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS)
        throw Poco::Net::WebSocketException("Cannot upgrade to WebSocket connection", response.getReason(),
                                            WebSocket::WS_ERR_NO_HANDSHAKE);
    if (Poco::icompare(response.get("Connection", ""), "Upgrade") != 0)
        throw Poco::Net::WebSocketException("No Connection: Upgrade header in handshake response",
                                            WebSocket::WS_ERR_NO_HANDSHAKE);
    if (Poco::icompare(response.get("Upgrade", ""), "websocket") != 0)
        throw Poco::Net::WebSocketException("No Upgrade: websocket header in handshake response",
                                            WebSocket::WS_ERR_NO_HANDSHAKE);
    if (response.get("Sec-WebSocket-Accept", "") != webSocketAccept(key))
        throw Poco::Net::WebSocketException("Invalid or missing Sec-WebSocket-Accept header in handshake response",
                                            WebSocket::WS_ERR_HANDSHAKE_ACCEPT);
}

bool isLoopbackHost(const std::string& host)
{
    if (Poco::icompare(host, "localhost") == 0)
        return true;
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(host, address) && address.isLoopback();
}

// The host's first address, through the one lookup of the tree.
Poco::Net::SocketAddress lookUpHost(const std::string& host, std::uint16_t port)
{
    const common::LookupResult found = common::lookUpName(host, port, AF_UNSPEC, AI_ADDRCONFIG, {});
    if (found.end != common::LookupEnd::Found)
        throw Poco::Net::HostNotFoundException(common::lookupFailureText(host, found));
    // Only the first address is used; when the connect to it fails, the others are not tried.
    const common::FoundAddress& first = found.addresses.front();
    return Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&first.address), first.length);
}

} // namespace

// A name lookup cannot be interrupted: it runs on a thread of its own, which an attempt that is
// cancelled or out of time leaves behind to end alone. The thread holds nothing of the client.
class WSClient::PendingLookup
{
public:
    static std::shared_ptr<PendingLookup> start(const Lookup& lookup, const std::string& host, std::uint16_t port)
    {
        auto pending = std::make_shared<PendingLookup>();
        // The thread's own copy of the pointer keeps this object, its lock and its event alive
        // until the lookup ends, even if the attempt has long gone.
        std::thread([pending, lookup, host, port] { pending->run(lookup, host, port); }).detach();
        return pending;
    }

    // Readable once the lookup has ended.
    int descriptor() const { return done_.descriptor(); }

    // To be called only after the descriptor has become readable. Before that neither an address
    // nor an error is stored, and reading the empty optional is undefined.
    Poco::Net::SocketAddress result() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_)
            std::rethrow_exception(error_);
        return *address_;
    }

private:
    // The lookup runs without the lock, which is taken only to store the outcome. Whatever is
    // thrown must be caught here, because an exception that leaves a thread ends the process.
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
        // Raised last, so that whoever wakes up on the descriptor finds the outcome in place.
        done_.raise();
    }

    mutable std::mutex mutex_;
    std::optional<Poco::Net::SocketAddress> address_;
    std::exception_ptr error_;
    WakeEvent done_;
};

WSClient::WSClient()
    : RunnableEx("wsclient")
    , LogSource("wsclient")
    , lookup_(lookUpHost)
    , cancelEvent_(std::make_unique<WakeEvent>())
{
    setMode(0);
}

WSClient::~WSClient()
{
    try
    {
        // In mode 0 a close frame that cannot be sent comes out of disconnect() as an exception,
        // and that must not leave a destructor.
        disconnect();
    }
    catch (...)
    {
        LOG_INFO(logger(), "exception caugth at ~WSClient");
    }
    // The receive thread works with this object's members, so it has to be joined before they are
    // destroyed.
    stopAndJoin();
}

// Mode 0 means that the caller reads and failures are thrown; mode 1 starts a receive thread and
// reports failures to onError. A change is refused while connected because disconnect() decides by
// the mode whether there is a thread to wait for.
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

// Handed to a connection when it is built, so limits and time-out are to be set before connect().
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

// An observer that throws must not break the caller, which is often the receive thread, so its
// exception ends in the log.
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
        // Exceptions from outside Poco, std::exception among them, end here: the observer gets the
        // fixed text and -1, not the exception's own words.
        report(-1, unknownText);
    }
    return false;
}

// Always plain and with the fixed path "/ws", so open() accepts only a loopback host here.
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

// disconnect() must come before the lock, since it waits for the receive thread and that thread
// takes mutex_ on its way out. In mode 0 a failed attempt leaves by exception; in mode 1 it goes
// to onError and is followed by onDisconnected.
void WSClient::open(const Target& given)
{
    disconnect();
    std::shared_ptr<WSClientImpl> previous; // none after the disconnect; let go outside the lock all the same
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LOG_INFO(logger(), "WSClient connecting...");
    guarded("unknown exception on connect", [&] {
        const Target target = given.url.empty() ? given : Target::ofUrl(given.url);
        // Checked before any lookup or socket, so a refused address causes no traffic.
        if (!target.secure && !isLoopbackHost(target.host))
            throw Poco::InvalidArgumentException("plain ws:// is allowed to the loopback only", target.host);
        const std::shared_ptr<WSClientImpl> connection = attempt(target);
        previous = exchangeConnection(connection);
        connected_ = true;
        // Started last, because the thread reads from the stored connection at once and would end
        // if it found none.
        if (mode_ == 1)
            start();
    });
    if (!connected_)
        notify(&WSClientObserver::onDisconnected);
}

std::shared_ptr<WSClientImpl> WSClient::attempt(const Target& target)
{
    // Zero or less means no limit, and the empty deadline then lets the lookup and the connect
    // wait until they finish or are cancelled.
    const std::chrono::milliseconds limit = connectTimeout_.load();
    const Deadline deadline = limit.count() > 0 ? Deadline(std::chrono::steady_clock::now() + limit) : Deadline();
    try
    {
        return openAt(target, lookUp(target, deadline), deadline);
    }
    catch (const Poco::Exception&)
    {
        // The cause is chosen in this order: cancelled, out of time, then the failure itself. With
        // a limit of 5000 ms, a refusal that arrives after 5001 ms is therefore reported as "no
        // connection within 5000 ms".
        if (attemptsCancelled())
            throwCancelled();
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            throw Poco::TimeoutException("no connection within " + std::to_string(limit.count()) + " ms");
        throw;
    }
}

// A numeric address needs no lookup and so no thread. For a name, an exception from awaitReady()
// drops this side's pointer and the lookup ends unobserved.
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
                                               const Deadline& deadline)
{
    WSTransport::Session tls = target.secure ? WSTransport::clientSession(target.host, caFile_) : nullptr;
    const int family = address.family() == Poco::Net::SocketAddress::IPv6 ? AF_INET6 : AF_INET;
    // Non-blocking from the start, since awaitReady() can only end a wait in poll() and not one
    // inside a socket call. SOCK_CLOEXEC keeps the descriptor out of programs the process starts.
    auto transport = std::make_unique<WSTransport>(
        madeDescriptor(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), "cannot create a socket"),
        std::move(tls));
    connectSocket(transport->descriptor(), address, deadline);
    // Without a bound of the attempt's own, the steps after the connect get the framework's
    // usual one.
    const Deadline bound = deadline ? deadline : Deadline(std::chrono::steady_clock::now() + kUsualTimeout);
    if (transport->secure())
        handshake(*transport, bound);
    // The server may send its first frames right behind the upgrade's answer. Those bytes are
    // already read from the socket, so they must be handed to the connection or they would be
    // lost.
    std::string received = upgrade(*transport, target, bound);
    return std::make_shared<WSClientImpl>(std::move(transport), std::move(received), sendLimits_, closeTimeout_.load(),
                                          kMaxMessageSize, logger());
}

// Without blocking, so that a cancel or the deadline ends the connect wherever it is.
void WSClient::connectSocket(int descriptor, const Poco::Net::SocketAddress& address, const Deadline& deadline)
{
    int error = 0;
    if (::connect(descriptor, address.addr(), address.length()) != 0)
        error = errno;
    // After EINTR the connect goes on in the background just as with EINPROGRESS, so it is waited
    // for and not called again.
    if (error == EINPROGRESS || error == EINTR)
    {
        awaitReady(descriptor, POLLOUT, deadline);
        // A writable socket only means that the connect has ended. SO_ERROR tells how, and its
        // value replaces the earlier one: 0 is success, anything else goes to the checks below.
        socklen_t length = sizeof error;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
    }
    if (error == ECONNREFUSED)
        throw Poco::Net::ConnectionRefusedException(address.toString(), error);
    if (error == ETIMEDOUT)
        throw Poco::TimeoutException(address.toString(), error);
    if (error != 0)
        throw Poco::Net::NetException(std::strerror(error), address.toString(), error);
}

void WSClient::flushAll(WSTransport& transport, const Deadline& deadline) const
{
    // flush() is false as long as bytes are left over, so this returns only when the socket has
    // taken everything.
    while (!transport.flush())
        awaitReady(transport.descriptor(), POLLOUT, deadline);
}

// Each round sends what the TLS step produced before it waits; otherwise both ends could wait for
// each other. The last step may produce output too, so the flush comes before the check for done.
// The end of the socket is looked at only after the step has used what had arrived.
void WSClient::handshake(WSTransport& transport, const Deadline& deadline) const
{
    for (;;)
    {
        const bool done = transport.handshake();
        flushAll(transport, deadline);
        if (done)
            return;
        if (transport.socketEnded())
            throw Poco::Net::SSLException("the server ended the connection during the TLS handshake");
        awaitReady(transport.descriptor(), POLLIN, deadline);
        transport.receive();
    }
}

// The HTTP/1.1 upgrade; what came after the answer's header is returned.
std::string WSClient::upgrade(WSTransport& transport, const Target& target, const Deadline& deadline) const
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target.path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(target.host, target.port);
    const std::string key = webSocketKey();
    request.set("Connection", "Upgrade");
    request.set("Upgrade", "websocket");
    request.set("Sec-WebSocket-Version", "13");
    request.set("Sec-WebSocket-Key", key);
    std::ostringstream text;
    request.write(text);
    // The request is written as text first and then goes through the transport, so the same code
    // serves plain and TLS links.
    if (!transport.write(text.str()))
        throw Poco::Net::SSLException("the TLS session cannot take the upgrade");
    flushAll(transport, deadline);

    std::string answer;
    std::size_t headerEnd = std::string::npos;
    for (;;)
    {
        // Room for one byte more than the limit, so that an answer that is too long can be told
        // from one that just fits: 16385 bytes at the start, 385 when 16000 are there, 1 at 16384.
        // The byte that makes 16385 triggers the error below.
        transport.read(answer, kMaxUpgradeAnswer + 1 - std::min(answer.size(), kMaxUpgradeAnswer));
        flushAll(transport, deadline);
        // Searched from the start on each round, so an empty line split between two reads is still
        // found. The search also precedes the checks for length and end, so a complete answer
        // followed at once by a close counts.
        headerEnd = answer.find("\r\n\r\n");
        if (headerEnd != std::string::npos)
            break;
        if (answer.size() > kMaxUpgradeAnswer)
            throw Poco::Net::WebSocketException("the answer to the upgrade is too long",
                                                WebSocket::WS_ERR_NO_HANDSHAKE);
        if (transport.ended())
            throw Poco::Net::NoMessageException("the server ended the connection before answering the upgrade");
        if (!transport.socketEnded())
            awaitReady(transport.descriptor(), POLLIN, deadline);
        transport.receive();
    }
    Poco::Net::HTTPResponse response;
    // The four characters of the empty line belong to the header, as the parser reads up to them.
    // With headerEnd at 125, the header is bytes 0 to 128 and what is returned starts at 129.
    std::istringstream header(answer.substr(0, headerEnd + 4));
    response.read(header);
    checkUpgrade(response, key);
    return answer.substr(headerEnd + 4);
}

// Until the descriptor is ready for events; throws when attempts are cancelled or the deadline
// passes first.
void WSClient::awaitReady(int descriptor, short events, const Deadline& deadline) const
{
    for (;;)
    {
        // The cancel event is watched next to the descriptor, so a cancel wakes the wait at once
        // and not at the next time-out.
        pollfd watched[2] = {{descriptor, events, 0}, {cancelEvent_->descriptor(), POLLIN, 0}};
        int wait = -1;
        if (deadline)
        {
            // Rounded up, so that 0.3 ms left becomes a wait of 1 ms and not a time-out before the
            // deadline. A deadline already passed gives 0, which still looks once whether the
            // descriptor is ready.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
        }
        const int ready = ::poll(watched, 2, wait);
        if (ready < 0 && errno != EINTR)
            throw Poco::IOException("cannot wait for the connection attempt", std::strerror(errno));
        // A cancel wins even if the descriptor is ready too. Errors on the descriptor also count
        // as ready; the caller's next call on it finds out what happened.
        if (ready > 0 && watched[1].revents != 0)
            throwCancelled();
        if (ready > 0)
            return;
        // Only a poll that was not allowed to wait counts as the time-out. After a full wait or an
        // interrupting signal, the loop works out the remaining time anew.
        if (ready == 0 && wait == 0)
            throw Poco::TimeoutException("the connection attempt ran out of time");
    }
}

// Uses attemptMutex_, because open() holds mutex_ during the attempt that is to be ended. The
// cancel stays in force until allowAttempts(), so attempts begun later fail as well. Flag and
// event change under one lock and cannot disagree.
void WSClient::cancelAttempts()
{
    std::lock_guard<std::mutex> lock(attemptMutex_);
    attemptsCancelled_ = true;
    cancelEvent_->raise();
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

// Three steps: send the close frame under the lock, wait for the receive thread without it, then
// take out whatever connection is left and end it. The middle step must not hold mutex_, because
// runImpl() needs it before the thread can finish.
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
                // Reached in mode 0, where guarded() throws again. The client must not count as
                // connected afterwards, or setMode() would go on refusing.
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
    // Null is allowed and means that another thread has already taken the connection.
    if (connection && !connection->end())
        LOG_WARNING(logger(), "the close frame did not go out in time; closing the connection");
}

std::shared_ptr<WSClientImpl> WSClient::currentConnection() const
{
    // The copy of the pointer keeps the connection alive for its user, even if another thread
    // takes it out of the client in the meantime.
    std::lock_guard<std::mutex> lock(connectionMutex_);
    return connection_;
}

std::shared_ptr<WSClientImpl> WSClient::exchangeConnection(std::shared_ptr<WSClientImpl> connection)
{
    std::lock_guard<std::mutex> lock(connectionMutex_);
    // The previous connection is returned rather than dropped here, so that ending or destroying
    // it happens outside this lock.
    connection_.swap(connection);
    return connection;
}

// The receive thread ends on the server's answer to the close frame; a server that does not
// answer in time has the closing connection's socket shut down under it.
void WSClient::waitForReceiver(WSClientImpl* closing)
{
    // A thread that joins itself would never return, so a disconnect() from a callback only asks
    // for the stop.
    if (std::this_thread::get_id() == receiverThread_.load())
    {
        requestStop(); // called by the observer from the receive thread: it ends on its own
        return;
    }
    if (!isRunning())
    {
        // A thread that has finished by itself, say because the server closed, still has to be
        // joined before the next start().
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
        // Shutting the socket down wakes the thread from its read, so the join below comes to an
        // end.
        if (closing)
            closing->forceShutdown();
    }
    join();
}

void WSClient::send(const std::string& text)
{
    // Does not take mutex_, so a sender is not held up by a running connect. With no connection
    // the text is dropped without an error, in either mode.
    const std::shared_ptr<WSClientImpl> connection = currentConnection();
    if (!connection)
        return;
    guarded("unknown exception on send", [&] {
        if (!connection->sendFrame(text, WebSocket::FRAME_TEXT) && mode_ == 0)
            throw Poco::IOException("the connection has ended; nothing was sent");
    });
}

bool WSClient::receive(std::string& text)
{
    const std::shared_ptr<WSClientImpl> connection = currentConnection();
    text.clear();
    if (!connection)
        return false;
    // Kept apart from the result of guarded(), which only tells whether something was thrown;
    // readMessage() can also end normally without a message. False thus means no connection, a
    // closed one or, in mode 1, a failure already reported.
    bool received = false;
    guarded("unknown exception on receive", [&] { received = readMessage(*connection, text); });
    return received;
}

// Frames until one whole message; control frames are handled on the way.
bool WSClient::readMessage(WSClientImpl& connection, std::string& text)
{
    // True from the first data frame of a message on. For example, a text frame "ab" without FIN,
    // then a ping, then a continuation "cd" with FIN give "abcd", and the ping is answered in
    // between.
    bool inMessage = false;
    for (;;)
    {
        WebSocketFrame frame;
        int code = 0;
        std::string reason;
        const WSClientImpl::Received received = connection.receiveFrame(frame, code, reason);
        if (received == WSClientImpl::Received::GivenUp)
        {
            // In mode 1 the reason is reported right here with its own code, and false ends the
            // receive loop. An ordinary end of the link only leaves a line in the log.
            if (mode_ == 0)
                throw Poco::IOException(reason, code);
            report(code, reason);
            return false;
        }
        if (received == WSClientImpl::Received::End)
        {
            LOG_WARNING(logger(), "Zero frame received");
            return false;
        }
        const int opcode = frame.flags & WebSocket::FRAME_OP_BITMASK;
        switch (opcode)
        {
        case WebSocket::FRAME_OP_PING:
            // The pong carries the ping's payload back, as the protocol asks. It leaves text and
            // inMessage alone, since control frames may come between the fragments of a message.
            connection.sendFrame(frame.payload, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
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
        // Checked against the sum of all fragments and before the append, so many small frames
        // cannot get past the limit together.
        if (text.size() + frame.payload.size() > static_cast<std::size_t>(kMaxMessageSize))
            throw Poco::Net::WebSocketException("message larger than " + std::to_string(kMaxMessageSize) + " bytes",
                                                WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
        text.append(frame.payload);
        if (frame.flags & WebSocket::FRAME_FLAG_FIN)
            return true;
    }
}

void WSClient::runImpl()
{
    // Set before the first callback, so that a disconnect() from within onConnected is already
    // recognised as coming from this thread.
    receiverThread_ = std::this_thread::get_id();
    notify(&WSClientObserver::onConnected);
    std::string text;
    // Reads on after a stop request too: the closing ends with the server's answer (or with
    // the socket shut down when that does not come).
    while (receive(text))
    {
        // Messages that arrive during the closing are read but not passed on. The loop has to go
        // on until the close frame comes.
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
    // Told before receiverThread_ is cleared, so an observer that calls disconnect() from here
    // does not make the thread wait for itself.
    notify(&WSClientObserver::onDisconnected);
    std::shared_ptr<WSClientImpl> ended;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        ended = exchangeConnection(nullptr);
        receiverThread_ = std::thread::id();
    }
    // Outside the lock, as ending may take time. If disconnect() was quicker to take the
    // connection, the pointer is null and nothing is left to do.
    endConnection(ended.get());
}

} // namespace common::network
