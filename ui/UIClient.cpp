/*
 * Carries one answer from the dialog to the service across two threads. The main thread parses the
 * request, blocks in the chooser and stores the answer; the link's callbacks meanwhile greet the
 * service and record the greeted session. Whichever side finishes second finds both answer and
 * session in sendReplyLocked and queues the text. The state moves from kept, to queued on one
 * session, to written, and falls back to kept when that session closes too early. All of it is
 * shared under replyMutex_.
 */
#include "ui/UIClient.h"

#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/network/ClientCommunicator.h"
#include "common/network/Session.h"
#include "ui/BrowseRequest.h"

#include <Poco/Logger.h>
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <memory>

namespace ui {
namespace {

constexpr std::chrono::milliseconds kWrittenPoll{20};
const char* const kGreeting = "HELLO I AM UI";
const char* const kServiceGreeting = "HELLO I AM SERVICE";

// Valid JSON is not enough: an array parses but is refused here, so callers can look up members by
// name without jsoncpp throwing.
bool parseObject(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors) && value.isObject();
}

} // namespace

UIClient::UIClient(FolderChooser chooser, std::string programFolder)
    : TCPClient("UIClient")
    , chooser_(std::move(chooser))
    , programFolder_(std::move(programFolder))
{
    handlers_["browseDir"] = &UIClient::browseDir;
}

UIClient::~UIClient()
{
    // Called here and not left to the base destructor, which runs when the members and overrides
    // the link's callbacks use are already gone.
    terminate();
}

void UIClient::dispatchMessage(const std::string& text)
{
    try
    {
        Json::Value message;
        if (!parseObject(text, message))
        {
            LOG_ERROR(Poco::Logger::root(), "Failed to parse JSON message: " << text);
            return;
        }
        const Json::Value& name = message["name"];
        // A missing name reads as null and counts as unknown, like a name that is not a string.
        const auto handler = name.isString() ? handlers_.find(name.asString()) : handlers_.end();
        if (handler == handlers_.end())
        {
            LOG_ERROR(Poco::Logger::root(), "No request of that name, nothing shown: " << text);
            return;
        }
        const Json::Value& data = message["data"];
        if (!data.isObject())
        {
            LOG_ERROR(Poco::Logger::root(), "The request's data is no object, nothing shown: " << text);
            return;
        }
        (this->*handler->second)(data);
    }
    catch (const std::exception& e)
    {
        // A chooser that throws, as chooseFolder does without a display, ends here before
        // keepReply, so no answer is left to wait for.
        LOG_ERROR(Poco::Logger::root(), "std exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(Poco::Logger::root(), "general exception");
    }
}

void UIClient::dispatchLinkMessage(const std::string& text)
{
    Json::Value message;
    // handlers_ is filled only in the constructor, so this thread may read it without a lock while
    // the main thread is in a handler.
    if (parseObject(text, message) && message["name"].isString() && handlers_.count(message["name"].asString()) != 0)
    {
        // The dialog belongs to the main thread, which may be inside it right now.
        LOG_WARNING(logger(), "a second dialog is refused: only the request on the command line shows one: " << text);
        return;
    }
    // No handler can match what is left, so dispatchMessage only logs it.
    dispatchMessage(text);
}

void UIClient::browseDir(const Json::Value& data)
{
    const BrowseRequest request = readBrowseRequest(data);
    FolderDialogOptions options;
    options.title = request.caption;
    options.startFolder = startFolder(request.path);
    options.iconFile = iconFile(request.installKey, programFolder_);
    // An empty key passes without a warning; for a rejected one the dialog still opens.
    if (!request.installKey.empty() && !isIconKey(request.installKey))
        LOG_WARNING(logger(), "the install key names no icon file, the default icon is shown: " << request.installKey);

    const std::optional<std::string> chosen = chooser_(options);
    if (!chosen)
    {
        LOG_INFO(logger(), "no folder chosen, nothing to send");
        return;
    }
    // Both ids go back as they came in the request, next to the folder in the form the service
    // uses, such as C:/Games.
    keepReply(replyText(answerPath(*chosen), request.sessionId, request.serviceId));
}

void UIClient::keepReply(const std::string& text)
{
    std::lock_guard<std::mutex> lock(replyMutex_);
    reply_ = text;
    // The delivery state belongs to the previous text; left in place, it would make
    // sendReplyLocked take the new answer for one already queued or written.
    replyQueuedOn_.reset();
    replyWritten_ = false;
    sendReplyLocked();
}

void UIClient::sendReplyLocked()
{
    if (!reply_ || replyWritten_ || replyQueuedOn_ || !greeted_ || greeted_->isClosed())
        return;
    // When send refuses, replyQueuedOn_ stays empty and the next greeted session tries again.
    if (greeted_->send(*reply_))
    {
        LOG_INFO(logger(), "answer sent: " << *reply_);
        replyQueuedOn_ = greeted_;
    }
}

bool UIClient::replyWrittenLocked() const
{
    // replyWritten_ keeps the result of a session that has closed; while the session lives, it is
    // asked directly.
    return replyWritten_ || (replyQueuedOn_ && replyQueuedOn_->allQueuedWritten());
}

bool UIClient::hasReply() const
{
    std::lock_guard<std::mutex> lock(replyMutex_);
    return reply_.has_value();
}

std::string UIClient::reply() const
{
    std::lock_guard<std::mutex> lock(replyMutex_);
    return reply_.value_or(std::string());
}

bool UIClient::waitUntilSent(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(replyMutex_);
    for (;;)
    {
        // Checked before the deadline, so even a limit of 0 reports an answer that is already
        // written.
        if (!reply_ || replyWrittenLocked())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // A write completes on the I/O thread without telling anyone: look again shortly.
        replyChanged_.wait_until(lock, std::min(deadline, now + kWrittenPoll));
    }
}

void UIClient::onMessageReceived(const common::network::SessionPtr& session, const std::string& text)
{
    LOG_INFO(logger(), session->describe() << ". msg RCVD: " << text);
    if (session->isHandshakeComplete())
        return dispatchLinkMessage(text);
    // Until the handshake is complete, the one text accepted is the exact greeting; anything else
    // closes the link.
    if (text != kServiceGreeting)
    {
        LOG_ERROR(logger(), "HANDSHAKE ERROR");
        session->close();
        return;
    }
    completeHandshake(session);
    // If the user has already chosen, the answer leaves now; otherwise keepReply sends it later on
    // this session.
    std::lock_guard<std::mutex> lock(replyMutex_);
    greeted_ = session;
    sendReplyLocked();
    replyChanged_.notify_all();
}

void UIClient::onSessionConnected(const common::network::SessionPtr& session)
{
    LOG_INFO(logger(), "UI CONNECTED, PORT: " << communicator()->endpoint().second);
    communicator()->sendUnchecked(kGreeting);
    TCPClient::onSessionConnected(session);
}

void UIClient::onSessionClosed(const common::network::SessionPtr& session)
{
    LOG_INFO(logger(), "UI DISCONNECTED");
    {
        std::lock_guard<std::mutex> lock(replyMutex_);
        if (replyQueuedOn_ == session)
        {
            // Asked before the pointer is dropped: an answer written just before the close must
            // not go out a second time.
            replyWritten_ = replyQueuedOn_->allQueuedWritten();
            if (!replyWritten_)
                LOG_WARNING(logger(), "the link closed before the answer was written; it is kept for the next one");
            replyQueuedOn_.reset();
        }
        // The close of another session leaves the greeted one in place.
        if (greeted_ == session)
            greeted_.reset();
        replyChanged_.notify_all();
    }
    TCPClient::onSessionClosed(session);
}

bool UIClient::shouldReconnect()
{
    const int port = common::readServicePort();
    // The port is read again at each attempt, so a service that comes back on another port is
    // found.
    communicator()->setEndpoint("127.0.0.1", port);
    return port != 0;
}

} // namespace ui
