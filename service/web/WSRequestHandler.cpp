#include "service/web/WSRequestHandler.h"

#include "common/Log.h"
#include "common/Logging.h"
#include "common/PageNotices.h"
#include "common/PlatformUtilities.h"
#include "common/ScopedTrace.h"
#include "common/network/ClientCommunicator.h"
#include "common/network/LinkUsers.h"
#include "common/network/Session.h"
#include "common/network/SmartBuffer.h"
#include "platform/PeerCredentials.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace service {

using common::network::SessionPtr;
using Poco::Net::WebSocket;

namespace {

constexpr int kMaxAttemptsBeforeGivingUp = 10;
constexpr std::uint16_t kTryAgainLater = 1013; // close status "try again later"
const char kServiceGreeting[] = "HELLO I AM SERVICE";
const char kPluginGreeting[] = "HELLO I AM PLUGIN";
// How long and how much of the page's sending is awaited after the bridge's close: enough for
// the rest of a message over the link's limit and the page's close, not enough for a page to
// hold its worker (or the bridge's stop) for long.
constexpr std::chrono::milliseconds kCloseAnswerTime{2000};
constexpr std::size_t kMostBytesAfterClose = 1 << 20;
// A write under way this long is held by a page that does not read: even the stop's close
// cuts it. A shorter one is let finish, so that the page hears the close.
constexpr std::chrono::milliseconds kHeldWrite{200};
// What waits for a page that does not read: past it the page is closed, as a link session is.
constexpr std::size_t kMostBytesToPage = 4 << 20;
// What waits for the service on the page's link: past it the link is closed for the page, and
// the page is closed (1013).
constexpr std::size_t kMostBytesToService = 4 << 20;

std::atomic<int> handlerCounter{0};

// The place a page holds among its user's pages, from before its upgrade until it ends.
class PagePlace
{
public:
    PagePlace(const WSRequestHandler::Options& options, unsigned uid) : uid_(uid)
    {
        if (!options.connections || !options.pagesPerUser)
            return;
        if (!options.connections->takePlace(uid, *options.pagesPerUser))
        {
            taken_ = false;
            return;
        }
        connections_ = options.connections;
    }
    ~PagePlace()
    {
        if (connections_)
            connections_->releasePlace(uid_);
    }
    PagePlace(const PagePlace&) = delete;
    PagePlace& operator=(const PagePlace&) = delete;

    bool taken() const { return taken_; }

private:
    const unsigned uid_;
    bool taken_ = true;
    std::shared_ptr<PageConnections> connections_;
};

// A write to a socket shut down by a close or the stop fails with EPIPE, which must not end
// the service.
void blockBrokenPipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string nextPrefix()
{
    return "WSC(" + std::to_string(++handlerCounter) + "): ";
}

} // namespace

WSRequestHandler::WSRequestHandler(Options options)
    : TCPClient("WSRequestHandler")
    , prefix_(nextPrefix())
    , options_(std::move(options))
{
    communicator()->setUnsentLimit(kMostBytesToService);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
    {
        terminate();
        throw std::runtime_error("eventfd failed");
    }
}

WSRequestHandler::~WSRequestHandler()
{
    {
        ScopedTrace trace(logger(), prefix_ + "service::WSRequestHandler::~WSRequestHandler");
        terminate();
    }
    dropPending("the page connection ended");
    ::close(wakeFd_);
}

void WSRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    logRequest(request);
    if (!takePageUser(request))
    {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
        response.setContentLength(0);
        response.setKeepAlive(false);
        response.send();
        return;
    }
    const PagePlace place(options_, *pageUid_);
    if (!place.taken())
    {
        LOG_WARNING(logger(), prefix_ << "Refusing a page of user " << *pageUid_ << ": it holds "
                                      << options_.pagesPerUser.value_or(0)
                                      << " page(s), the most a user but root may hold");
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        response.setContentLength(0);
        response.setKeepAlive(false);
        response.send();
        return;
    }
    std::unique_ptr<PageSocket> socket;
    try
    {
        socket = std::make_unique<PageSocket>(request, response);
        socket->setReceiveTimeout(Poco::Timespan(options_.timeoutSeconds, 0));
    }
    catch (const Poco::Net::WebSocketException& e)
    {
        LOG_ERROR(logger(), prefix_ << e.displayText());
        switch (e.code())
        {
        case WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION:
            response.set("Sec-WebSocket-Version", WebSocket::WEBSOCKET_VERSION);
            [[fallthrough]];
        case WebSocket::WS_ERR_NO_HANDSHAKE:
        case WebSocket::WS_ERR_HANDSHAKE_NO_VERSION:
        case WebSocket::WS_ERR_HANDSHAKE_NO_KEY:
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            response.setContentLength(0);
            response.send();
            break;
        default:
            break;
        }
        return;
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), prefix_ << e.displayText());
        return;
    }
    if (HandshakeGuard::Ptr guard = options_.guard)
        guard->completed(socket->socket());

    blockBrokenPipeSignal();
    {
        std::lock_guard<std::mutex> lock(pageMutex_);
        pageOpen_ = true;
        pageFd_ = socket->descriptor();
    }
    LOG_INFO(logger(), prefix_ << "WebSocket connection established.");
    if (options_.connections)
        options_.connections->add(*this, pageUid_);
    sendToWeb(common::pageNoticeText(common::PageNotice::PluginIsUp), true);
    enableReconnect();

    try
    {
        serve(*socket);
        LOG_INFO(logger(), prefix_ << "WebSocket connection closed.");
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), prefix_ << e.displayText());
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), prefix_ << "exception: " << e.what());
    }

    {
        std::lock_guard<std::mutex> lock(pageMutex_);
        pageOpen_ = false;
        pageFd_ = -1;
        toPage_.clear();
        toPageBytes_ = 0;
    }
    socket.reset();
    LOG_INFO(logger(), prefix_ << "Waiting to be disconnected from service.");
    stopAndWait();
    if (options_.connections)
        options_.connections->remove(*this);
}

// The link connection relaying the page is made as the page's user, so the service judges the
// relay as it would judge the page itself, at every reconnect too.
bool WSRequestHandler::takePageUser(Poco::Net::HTTPServerRequest& request)
{
    const Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    std::optional<unsigned> uid;
    if (HandshakeGuard::Ptr guard = options_.guard)
        uid = guard->peerUid(socket);
    if (!uid)
        uid = platform::loopbackPeerUid(static_cast<int>(socket.impl()->sockfd()));
    if (!uid)
    {
        LOG_ERROR(logger(), prefix_ << "The user of the page is unknown; it is not served.");
        return false;
    }
    // Judged again as it is upgraded: the active session's user may have changed since the accept.
    const std::uint64_t generation = common::network::standingGeneration();
    if (!common::network::isAllowedLinkUser(*uid))
    {
        LOG_ERROR(logger(), prefix_ << "A process of user " << *uid << " may no longer connect; it is not served.");
        return false;
    }
    pageUid_ = *uid;
    pageJudged_ = generation;
    communicator()->setSocketUser(*uid);
    return true;
}

void WSRequestHandler::logRequest(const Poco::Net::HTTPServerRequest& request)
{
    std::string agent;
    if (request.has("User-Agent"))
        agent = "User-Agent[" + request.get("User-Agent") + "]";
    LOG_INFO(logger(),
             prefix_ << "--> HOST(" << request.getHost() << "-" << request.clientAddress().port() << ") " << agent);
}

void WSRequestHandler::serve(PageSocket& socket)
{
    std::string message;
    bool joining = false; // a fragmented message has begun
    for (;;)
    {
        writeQueued(socket);
        if (sendCloseIfRequested(socket))
            return;
        const Input input = waitForInput(socket);
        if (input == Input::TimedOut)
        {
            LOG_INFO(logger(), prefix_ << Poco::TimeoutException().displayText());
            message.clear();
            joining = false;
            continue;
        }
        if (input == Input::Woken)
            continue;
        {
            std::lock_guard<std::mutex> lock(pageMutex_);
            // A close asked for since the loop looked goes before a frame is awaited.
            if (closeRequested_)
                continue;
            reading_ = true;
        }
        // A page that stops within a frame holds this read: a close that cuts writes cuts it too.
        struct ReadEnd
        {
            WSRequestHandler& handler;
            ~ReadEnd()
            {
                std::lock_guard<std::mutex> lock(handler.pageMutex_);
                handler.reading_ = false;
            }
        };
        PageFrame frame;
        try
        {
            const ReadEnd readEnd{*this};
            if (!socket.receive(frame, common::network::kMaxFramePayload))
            {
                LOG_INFO(logger(), prefix_ << "Frame received (length=0, flags=0x0).");
                LOG_WARNING(logger(), prefix_ << "Zero frame received");
                return;
            }
        }
        catch (const Poco::Net::WebSocketException& e)
        {
            if (e.code() != WebSocket::WS_ERR_PAYLOAD_TOO_BIG)
                throw;
            closeTooBig(socket);
            return;
        }
        LOG_INFO(logger(), prefix_ << "Frame received (length=" << frame.payload.size() << ", flags=0x" << std::hex
                                   << static_cast<int>(frame.head) << std::dec << ").");
        const Violation violation = checkFrame(frame, joining);
        if (violation.code != 0)
        {
            failConnection(socket, violation);
            return;
        }
        const int opcode = frame.opcode();
        if (opcode == WebSocket::FRAME_OP_PING)
        {
            sendUnlessClosing(socket, 0x80 | WebSocket::FRAME_OP_PONG, frame.payload);
            continue;
        }
        if (opcode == WebSocket::FRAME_OP_PONG)
            continue;
        if (opcode == WebSocket::FRAME_OP_CLOSE)
        {
            LOG_INFO(logger(), prefix_ << "Connection closed");
            // Echo the status code alone, as a close answer should.
            socket.setSendTimeout(Poco::Timespan(kCloseAnswerTime.count() * 1000));
            socket.send(0x80 | WebSocket::FRAME_OP_CLOSE, frame.payload.data(), frame.payload.empty() ? 0 : 2);
            return;
        }
        message += frame.payload;
        joining = !frame.fin();
        if (message.size() > common::network::kMaxFramePayload)
        {
            closeTooBig(socket);
            return;
        }
        if (joining)
            continue;
        if (!isValidUtf8(message))
        {
            failConnection(socket, {WebSocket::WS_MALFORMED_PAYLOAD, "a text message that is not UTF-8"});
            return;
        }
        forwardToService(message);
        message.clear();
    }
}

void WSRequestHandler::closeTooBig(PageSocket& socket)
{
    LOG_ERROR(logger(), prefix_ << "A page message is longer than " << common::network::kMaxFramePayload
                                << " bytes; closing the connection.");
    closePage(socket, WebSocket::WS_PAYLOAD_TOO_BIG, "message too big");
}

void WSRequestHandler::failConnection(PageSocket& socket, const Violation& violation)
{
    LOG_ERROR(logger(), prefix_ << "Closing the page connection (" << violation.code << "): " << violation.reason);
    closePage(socket, violation.code, violation.reason);
}

// The close handshake of the bridge's side: the close, then the page's answer awaited (within
// bounds) before the socket is closed, so that the page reads the close rather than a reset.
void WSRequestHandler::closePage(PageSocket& socket, std::uint16_t code, const std::string& reason)
{
    // A page that does not read gets no longer for the close than for its answer.
    socket.setSendTimeout(Poco::Timespan(kCloseAnswerTime.count() * 1000));
    socket.sendClose(code, reason);
    if (!socket.awaitClose(kMostBytesAfterClose, kCloseAnswerTime))
        LOG_INFO(logger(), prefix_ << "The page did not answer the close; ending the connection.");
}

// What RFC 6455 makes a frame fail the connection for; code 0 when the frame is sound.
WSRequestHandler::Violation WSRequestHandler::checkFrame(const PageFrame& frame, bool joining)
{
    const int opcode = frame.opcode();
    if (!frame.masked)
        return {WebSocket::WS_PROTOCOL_ERROR, "an unmasked frame"};
    if (frame.reservedBits() != 0)
        return {WebSocket::WS_PROTOCOL_ERROR, "reserved bits set"};
    const bool control = (opcode & 0x08) != 0;
    if (opcode > WebSocket::FRAME_OP_BINARY && !(control && opcode <= WebSocket::FRAME_OP_PONG))
        return {WebSocket::WS_PROTOCOL_ERROR, "a reserved opcode"};
    if (control && (!frame.fin() || frame.payload.size() > 125))
        return {WebSocket::WS_PROTOCOL_ERROR, "a fragmented or long control frame"};
    if (opcode == WebSocket::FRAME_OP_CONT && !joining)
        return {WebSocket::WS_PROTOCOL_ERROR, "a continuation without a start"};
    if (!control && opcode != WebSocket::FRAME_OP_CONT && joining)
        return {WebSocket::WS_PROTOCOL_ERROR, "a new message inside a fragmented one"};
    if (opcode == WebSocket::FRAME_OP_BINARY)
        return {WebSocket::WS_PAYLOAD_NOT_ACCEPTABLE, "binary messages are not accepted"};
    if (opcode == WebSocket::FRAME_OP_CLOSE && !frame.payload.empty())
    {
        if (frame.payload.size() < 2)
            return {WebSocket::WS_PROTOCOL_ERROR, "a close frame with half a status code"};
        const int code =
            (static_cast<std::uint8_t>(frame.payload[0]) << 8) | static_cast<std::uint8_t>(frame.payload[1]);
        const bool valid =
            (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
        if (!valid)
            return {WebSocket::WS_PROTOCOL_ERROR, "close code " + std::to_string(code) + " is not allowed"};
        if (!isValidUtf8(frame.payload.substr(2)))
            return {WebSocket::WS_MALFORMED_PAYLOAD, "a close reason that is not UTF-8"};
    }
    return {};
}

// Ready when a frame can be read; Woken by a text or close for the page; TimedOut after the
// page's time-out without a frame.
WSRequestHandler::Input WSRequestHandler::waitForInput(PageSocket& socket)
{
    if (socket.hasBufferedInput())
        return Input::Ready;
    pollfd descriptors[2] = {{socket.descriptor(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(descriptors, 2, options_.timeoutSeconds * 1000);
    if (ready < 0)
    {
        if (errno == EINTR)
            return Input::Woken;
        throw Poco::IOException("poll failed");
    }
    if (descriptors[1].revents & POLLIN)
    {
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
    }
    if (ready == 0)
        return Input::TimedOut;
    return descriptors[0].revents != 0 ? Input::Ready : Input::Woken;
}

void WSRequestHandler::writeQueued(PageSocket& socket)
{
    std::deque<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(pageMutex_);
        texts.swap(toPage_);
        toPageBytes_ = 0;
    }
    for (std::size_t sent = 0; sent < texts.size(); ++sent)
    {
        // Judged again when the standing changed since: a page whose user may not connect now
        // hears nothing more, and is closed.
        if (pageUid_ && !common::network::stillAllowed(*pageUid_, pageJudged_))
        {
            LOG_WARNING(logger(), prefix_ << texts.size() - sent << " texts not sent: a process of user " << *pageUid_
                                          << " may no longer connect");
            requestClose(Poco::Net::WebSocket::WS_POLICY_VIOLATION, "the page's user may no longer connect", true);
            return;
        }
        try
        {
            if (!sendUnlessClosing(socket, 0x81, texts[sent]))
            {
                LOG_WARNING(logger(), prefix_ << texts.size() - sent << " texts not sent: the connection is closing");
                return;
            }
        }
        catch (const Poco::Exception& e)
        {
            LOG_ERROR(logger(), prefix_ << "Exception while sending message to WebSocket. " << e.displayText());
            return;
        }
    }
}

bool WSRequestHandler::sendUnlessClosing(PageSocket& socket, std::uint8_t head, const std::string& payload)
{
    {
        std::lock_guard<std::mutex> lock(pageMutex_);
        // A page whose user may no longer connect hears nothing more; after another close,
        // what was queued before it still goes, but no write outlasts the close's own bound.
        if (silenced_)
            return false;
        if (closeRequested_)
            socket.setSendTimeout(Poco::Timespan(kCloseAnswerTime.count() * 1000));
        writing_ = true;
        writeStarted_ = std::chrono::steady_clock::now();
    }
    const auto done = [this] {
        std::lock_guard<std::mutex> lock(pageMutex_);
        writing_ = false;
    };
    bool sent = false;
    try
    {
        sent = socket.send(head, payload.data(), payload.size());
    }
    catch (...)
    {
        done();
        throw;
    }
    done();
    if (!sent)
        LOG_ERROR(logger(), prefix_ << "Failed to send message to WebSocket");
    return sent;
}

bool WSRequestHandler::sendCloseIfRequested(PageSocket& socket)
{
    std::uint16_t code = 0;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(pageMutex_);
        if (!closeRequested_)
            return false;
        code = closeCode_;
        reason = closeReason_;
    }
    LOG_INFO(logger(), prefix_ << "Closing the page connection (" << code << "): " << reason);
    closePage(socket, code, reason);
    return true;
}

void WSRequestHandler::sendToWeb(const std::string& text, bool log)
{
    {
        std::lock_guard<std::mutex> lock(pageMutex_);
        // A page that is closed for its user or for not reading hears nothing more.
        if (!pageOpen_ || silenced_)
            return;
        if (log)
            LOG_INFO(logger(), prefix_ << "-> WEB: " << text);
        if (text.empty())
        {
            LOG_ERROR(logger(), prefix_ << "Attempt to send 0 length message");
            return;
        }
        if (toPageBytes_ + text.size() <= kMostBytesToPage)
        {
            toPage_.push_back(text);
            toPageBytes_ += text.size();
            wake();
            return;
        }
        LOG_ERROR(logger(), prefix_ << "unsent texts pass " << kMostBytesToPage
                                    << " bytes: the page does not read them; it is closed");
        toPage_.clear();
        toPageBytes_ = 0;
        // Under the same lock, so that no text sent meanwhile reaches the page after those dropped.
        requestCloseLocked(WebSocket::WS_POLICY_VIOLATION, "the page does not read what is sent to it", true);
    }
}

void WSRequestHandler::requestClose(std::uint16_t code, const std::string& reason, bool cutWrite)
{
    std::lock_guard<std::mutex> lock(pageMutex_);
    requestCloseLocked(code, reason, cutWrite);
}

void WSRequestHandler::requestCloseLocked(std::uint16_t code, const std::string& reason, bool cutWrite)
{
    if (!closeRequested_)
    {
        closeRequested_ = true;
        closeCode_ = code;
        closeReason_ = reason;
    }
    // Whatever close came first: a page closed for its user or for not reading hears nothing more.
    if (code == WebSocket::WS_POLICY_VIOLATION)
        silenced_ = true;
    // Only a write or a frame's read under way is cut: otherwise the worker sends the close.
    const bool heldWrite = writing_ && std::chrono::steady_clock::now() - writeStarted_ >= kHeldWrite;
    // A read is cut only for a page that is to hear nothing more: another hears its close.
    if (heldWrite || (cutWrite && writing_) || (silenced_ && reading_))
        shutDownSocket();
    wake();
}

void WSRequestHandler::abort()
{
    std::lock_guard<std::mutex> lock(pageMutex_);
    shutDownSocket();
}

void WSRequestHandler::shutDownSocket()
{
    // The descriptor stays open (the worker closes it), so it cannot be another's meanwhile.
    if (pageFd_ >= 0)
        ::shutdown(pageFd_, SHUT_RDWR);
}

void WSRequestHandler::wake()
{
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void WSRequestHandler::forwardToService(const std::string& text)
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    if (linkReady_)
    {
        if (communicator()->send(text))
            return;
        // The link took no more: the page sends faster than the service takes its texts (the
        // link is closed for it), or the link closed meanwhile. The page hears it and may retry.
        LOG_WARNING(logger(), prefix_ << "Dropped a page message (the link took no more): " << text);
        requestClose(kTryAgainLater, "the service does not take the page's messages", true);
        return;
    }
    if (isConnected())
        LOG_WARNING(logger(), "First need to complete handshake.");
    // Bounded in bytes too, so that what is sent on at the greeting fits in the link's bound.
    if (pending_.size() >= static_cast<std::size_t>(options_.pendingLimit)
        || pendingBytes_ + text.size() > kMostBytesToService / 2)
    {
        LOG_ERROR(logger(), prefix_ << "More than " << options_.pendingLimit << " page messages or "
                                    << kMostBytesToService / 2
                                    << " bytes wait for the service; closing the page connection.");
        requestClose(kTryAgainLater, "too many messages wait for the service", true);
        return;
    }
    pending_.push_back(text);
    pendingBytes_ += text.size();
}

void WSRequestHandler::dropPending(const char* why)
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    for (const std::string& text : pending_)
        LOG_WARNING(logger(), prefix_ << "Dropped a page message (" << why << "): " << text);
    pending_.clear();
    pendingBytes_ = 0;
}

bool WSRequestHandler::shouldReconnect()
{
    const int port = common::readServicePort();
    communicator()->setEndpoint("127.0.0.1", port);
    if (port != 0)
        return true;
    sendToWeb(common::pageNoticeText(common::PageNotice::ServiceNotRunning), true);
    return false;
}

void WSRequestHandler::onSessionConnected(const SessionPtr& session)
{
    LOG_INFO(logger(), prefix_ << "Mediator CONNECTED to zelvo-service");
    communicator()->sendUnchecked(kPluginGreeting);
    TCPClient::onSessionConnected(session);
    sendToWeb(common::pageNoticeText(common::PageNotice::ServiceStarted), true);
}

void WSRequestHandler::onConnectFailed(const SessionPtr& session)
{
    sendToWeb(common::pageNoticeText(common::PageNotice::CantConnectRestarting), true);
    LOG_WARNING(logger(), prefix_ << "Mediator failed to connect to zelvo-service");
    TCPClient::onConnectFailed(session);
    dropPending("the service cannot be reached");
    if (failures() <= kMaxAttemptsBeforeGivingUp)
        return;
    LOG_ERROR(logger(), prefix_ << "Failed to connect with " << failures() << " consecutive attempts. Give up.");
    resetFailures();
    stop();
    requestClose(kTryAgainLater, "the service cannot be reached", true);
}

void WSRequestHandler::onSessionClosed(const SessionPtr& session)
{
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        linkReady_ = false;
    }
    const bool updating = common::readAutoUpdating();
    sendToWeb(
        common::pageNoticeText(updating ? common::PageNotice::AutoUpdating : common::PageNotice::ServiceDisconnected),
        true);
    LOG_INFO(logger(), prefix_ << "Mediator DISCONNECTED from zelvo-service");
    TCPClient::onSessionClosed(session);
    dropPending("the link closed");
}

void WSRequestHandler::onMessageReceived(const SessionPtr& session, const std::string& text)
{
    LOG_INFO(logger(), prefix_ << "to WEB: " << text);
    if (!session->isHandshakeComplete() && text == kServiceGreeting)
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        session->setHandshakeComplete();
        if (!pending_.empty())
            LOG_INFO(logger(), prefix_ << "Transfer buffered messages to SERVICE");
        for (const std::string& pending : pending_)
        {
            if (!communicator()->send(pending))
                LOG_WARNING(logger(), prefix_ << "A buffered message was lost: " << pending);
        }
        pending_.clear();
        pendingBytes_ = 0;
        linkReady_ = true;
        return;
    }
    sendToWeb(text, false);
}

} // namespace service
