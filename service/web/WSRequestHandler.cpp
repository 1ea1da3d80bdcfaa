#include "service/web/WSRequestHandler.h"

#include "common/Log.h"
#include "common/Logging.h"
#include "common/PlatformUtilities.h"
#include "common/ScopedTrace.h"
#include "common/network/ClientCommunicator.h"
#include "common/network/Session.h"
#include "common/network/SmartBuffer.h"
#include "service/web/PageNotices.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <cerrno>
#include <stdexcept>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace service {

using common::network::SessionPtr;
using Poco::Net::WebSocket;

namespace {

constexpr int kMaxAttemptsBeforeGivingUp = 10;
constexpr std::uint16_t kTryAgainLater = 1013;  // close status "try again later"
const char kServiceGreeting[] = "HELLO I AM SERVICE";
const char kPluginGreeting[] = "HELLO I AM PLUGIN";

std::atomic<int> handlerCounter{0};

std::string nextPrefix()
{
    return "WSC(" + std::to_string(++handlerCounter) + "): ";
}

} // namespace

WSRequestHandler::WSRequestHandler(Options options)
    : TCPClient("WSRequestHandler"), prefix_(nextPrefix()), options_(std::move(options))
{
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
    std::unique_ptr<WebSocket> socket;
    try
    {
        socket = std::make_unique<WebSocket>(request, response);
        socket->setMaxPayloadSize(static_cast<int>(::kMaxFramePayload));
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

    {
        std::lock_guard<std::mutex> lock(pageMutex_);
        pageOpen_ = true;
    }
    LOG_INFO(logger(), prefix_ << "WebSocket connection established.");
    if (options_.connections)
        options_.connections->add(*this);
    sendToWeb(pageNoticeText(PageNotice::PluginIsUp), true);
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
        toPage_.clear();
    }
    socket.reset();
    LOG_INFO(logger(), prefix_ << "Waiting to be disconnected from service.");
    stopAndWait();
    if (options_.connections)
        options_.connections->remove(*this);
}

void WSRequestHandler::logRequest(const Poco::Net::HTTPServerRequest& request)
{
    std::string agent;
    if (request.has("User-Agent"))
        agent = "User-Agent[" + request.get("User-Agent") + "]";
    LOG_INFO(logger(), prefix_ << "--> HOST(" << request.getHost() << "-" << request.clientAddress().port() << ") " << agent);
}

void WSRequestHandler::serve(WebSocket& socket)
{
    Poco::Buffer<char> message(0);
    for (;;)
    {
        writeQueued(socket);
        if (sendCloseIfRequested(socket))
            return;
        if (!waitForInput(socket))
            continue;
        const std::size_t before = message.size();
        int flags = 0;
        int length = 0;
        try
        {
            length = socket.receiveFrame(message, flags);
        }
        catch (const Poco::Net::WebSocketException& e)
        {
            if (e.code() != WebSocket::WS_ERR_PAYLOAD_TOO_BIG)
                throw;
            LOG_ERROR(logger(), prefix_ << "A page message is longer than " << ::kMaxFramePayload
                                        << " bytes; closing the connection.");
            socket.shutdown(WebSocket::WS_PAYLOAD_TOO_BIG, "message too big");
            return;
        }
        LOG_INFO(logger(), prefix_ << "Frame received (length=" << length << ", flags=0x" << std::hex << flags << std::dec << ").");
        if (length == 0 && flags == 0)
        {
            LOG_WARNING(logger(), prefix_ << "Zero frame received");
            return;
        }
        const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
        if (opcode & 0x08)
        {
            const std::string payload(message.begin() + before, static_cast<std::size_t>(length));
            message.resize(before);
            if (opcode == WebSocket::FRAME_OP_PING)
            {
                socket.sendFrame(payload.data(), static_cast<int>(payload.size()), WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
                continue;
            }
            if (opcode == WebSocket::FRAME_OP_PONG)
                continue;
            LOG_INFO(logger(), prefix_ << "Connection closed");
            // Echo the status code alone, as a close answer should.
            socket.sendFrame(payload.data(), payload.size() >= 2 ? 2 : 0, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE);
            return;
        }
        if (message.size() > ::kMaxFramePayload)
        {
            LOG_ERROR(logger(), prefix_ << "A page message is longer than " << ::kMaxFramePayload
                                        << " bytes; closing the connection.");
            socket.shutdown(WebSocket::WS_PAYLOAD_TOO_BIG, "message too big");
            return;
        }
        if (flags & WebSocket::FRAME_FLAG_FIN)
        {
            forwardToService(std::string(message.begin(), message.size()));
            message.resize(0);
        }
    }
}

// True when a frame can be read; false after a wake-up or a quiet period.
bool WSRequestHandler::waitForInput(WebSocket& socket)
{
    if (socket.available() > 0)
        return true;
    pollfd descriptors[2] = {{socket.impl()->sockfd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(descriptors, 2, options_.timeoutSeconds * 1000);
    if (ready < 0)
    {
        if (errno == EINTR)
            return false;
        throw Poco::IOException("poll failed");
    }
    if (descriptors[1].revents & POLLIN)
    {
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
    }
    if (ready == 0)
    {
        LOG_INFO(logger(), prefix_ << "No frame from the page for " << options_.timeoutSeconds << " s.");
        return false;
    }
    return descriptors[0].revents != 0;
}

void WSRequestHandler::writeQueued(WebSocket& socket)
{
    std::deque<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(pageMutex_);
        texts.swap(toPage_);
    }
    for (const std::string& text : texts)
    {
        try
        {
            if (socket.sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT) <= 0)
                LOG_ERROR(logger(), prefix_ << "Failed to send message to WebSocket");
        }
        catch (const Poco::Exception& e)
        {
            LOG_ERROR(logger(), prefix_ << "Exception while sending message to WebSocket. " << e.displayText());
        }
    }
}

bool WSRequestHandler::sendCloseIfRequested(WebSocket& socket)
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
    socket.shutdown(code, reason);
    return true;
}

void WSRequestHandler::sendToWeb(const std::string& text, bool log)
{
    std::lock_guard<std::mutex> lock(pageMutex_);
    if (!pageOpen_)
        return;
    if (log)
        LOG_INFO(logger(), prefix_ << "-> WEB: " << text);
    if (text.empty())
    {
        LOG_ERROR(logger(), prefix_ << "Attempt to send 0 length message");
        return;
    }
    toPage_.push_back(text);
    wake();
}

void WSRequestHandler::requestClose(std::uint16_t code, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(pageMutex_);
    if (!closeRequested_)
    {
        closeRequested_ = true;
        closeCode_ = code;
        closeReason_ = reason;
    }
    wake();
}

void WSRequestHandler::wake()
{
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void WSRequestHandler::forwardToService(const std::string& text)
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    if (linkReady_ && communicator()->send(text))
        return;
    if (pending_.size() >= static_cast<std::size_t>(options_.pendingLimit))
    {
        LOG_ERROR(logger(), prefix_ << "More than " << options_.pendingLimit
                                    << " page messages wait for the service; closing the page connection.");
        requestClose(kTryAgainLater, "too many messages wait for the service");
        return;
    }
    pending_.push_back(text);
}

void WSRequestHandler::dropPending(const char* why)
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    for (const std::string& text : pending_)
        LOG_WARNING(logger(), prefix_ << "Dropped a page message (" << why << "): " << text);
    pending_.clear();
}

bool WSRequestHandler::shouldReconnect()
{
    const int port = common::readServicePort();
    communicator()->setEndpoint("127.0.0.1", port);
    if (port != 0)
        return true;
    sendToWeb(pageNoticeText(PageNotice::ServiceNotRunning), true);
    return false;
}

void WSRequestHandler::onSessionConnected(const SessionPtr& session)
{
    LOG_INFO(logger(), prefix_ << "Mediator CONNECTED to zelvo-service");
    communicator()->sendUnchecked(kPluginGreeting);
    TCPClient::onSessionConnected(session);
    sendToWeb(pageNoticeText(PageNotice::ServiceStarted), true);
}

void WSRequestHandler::onConnectFailed(const SessionPtr& session)
{
    sendToWeb(pageNoticeText(PageNotice::CantConnectRestarting), true);
    LOG_WARNING(logger(), prefix_ << "Mediator failed to connect to zelvo-service");
    TCPClient::onConnectFailed(session);
    dropPending("the service cannot be reached");
    if (failures() <= kMaxAttemptsBeforeGivingUp)
        return;
    LOG_ERROR(logger(), prefix_ << "Failed to connect with " << failures() << " consecutive attempts. Give up.");
    resetFailures();
    stop();
    requestClose(kTryAgainLater, "the service cannot be reached");
}

void WSRequestHandler::onSessionClosed(const SessionPtr& session)
{
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        linkReady_ = false;
    }
    const bool updating = common::readAutoUpdating();
    sendToWeb(pageNoticeText(updating ? PageNotice::AutoUpdating : PageNotice::ServiceDisconnected), true);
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
        linkReady_ = true;
        return;
    }
    sendToWeb(text, false);
}

} // namespace service
