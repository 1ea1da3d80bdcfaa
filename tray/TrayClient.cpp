/*
 * Links the tray to the service on this machine and turns the service's JSON messages into calls
 * on the CCommandToGui. On each connection a greeting goes out, the service's greeting is awaited,
 * and then the status request follows, with a waiting install request behind it. That request
 * outlives a lost link: installRequest_ holds its text, installQueuedOn_ the session it was queued
 * on and greeted_ the session that got through the greeting, all three guarded by installMutex_.
 */
#include "tray/TrayClient.h"

#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/ScopedTrace.h"
#include "common/Utilities.h"
#include "common/network/ClientCommunicator.h"
#include "common/network/Session.h"
#include "tray/CommandToGui.h"

#include <json/json.h>

#include <ctime>
#include <memory>
#include <vector>

namespace tray {

namespace {

const char kServiceGreeting[] = "HELLO I AM SERVICE";

bool parseObject(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Valid JSON that is not an object, such as a bare number, is refused too, so callers can look
    // up members at once.
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors) && value.isObject();
}

std::string textOf(const Json::Value& data, const char* member)
{
    // A missing member gives "" and a number its text; an array or object makes JsonCpp throw,
    // which dispatchMessage catches.
    return data.get(member, "").asString();
}

} // namespace

TrayClient::TrayClient(CCommandToGui& gui) : TCPClient("TrayClient"), gui_(gui), clock_(&Utilities::nowSeconds)
{
    handlers_["trayIconStatus"] = &TrayClient::processTrayIconStatus;
    handlers_["trayStatus"] = &TrayClient::processStatus;
    handlers_["trayNotification"] = &TrayClient::processTrayNotif;
}

TrayClient::~TrayClient()
{
    // Called here because the handlers and the install state are still alive; they are already
    // destroyed when the base class's destructor runs.
    terminate();
}

void TrayClient::setInstallRequest(const std::string& text)
{
    std::lock_guard<std::mutex> lock(installMutex_);
    installRequest_ = text;
    // A new text has not been queued anywhere, even if the one it replaces was, so it becomes due
    // again.
    installQueuedOn_.reset();
    sendInstallRequestLocked();
}

bool TrayClient::hasInstallRequest() const
{
    std::lock_guard<std::mutex> lock(installMutex_);
    // A request counts as pending until it is written, not merely until it is queued on a link.
    return !installRequest_.empty() && !installWrittenLocked();
}

// The caller holds installMutex_. Without an open, greeted link the request just waits, and
// onMessageReceived adds it to the next handshake. A refused send leaves installQueuedOn_ empty,
// so it stays due as well.
void TrayClient::sendInstallRequestLocked()
{
    if (installRequest_.empty() || installQueuedOn_ || !greeted_ || greeted_->isClosed())
        return;
    if (greeted_->send(installRequest_))
    {
        LOG_INFO(logger(), greeted_->describe() << ". msg SENT: " << installRequest_);
        installQueuedOn_ = greeted_;
    }
}

bool TrayClient::installWrittenLocked() const
{
    return installQueuedOn_ && installQueuedOn_->allQueuedWritten();
}

bool TrayClient::shouldReconnect()
{
    // The port is read anew for each attempt, so a service that comes back on another port is
    // found; 0 means that there is nothing to connect to.
    const int port = common::readServicePort();
    communicator()->setEndpoint("127.0.0.1", port);
    return port != 0;
}

void TrayClient::resetWarnings()
{
    warningInterval_ = 1;
    nextWarningTime_ = 0;
}

void TrayClient::onSessionConnected(const common::network::SessionPtr& session)
{
    resetWarnings();
    LOG_INFO(logger(), "TRAY CONNECTED, PORT: " << communicator()->endpoint().second);
    communicator()->sendUnchecked(kGreeting);
    TCPClient::onSessionConnected(session);
}

void TrayClient::onConnectFailed(const common::network::SessionPtr& session)
{
    const std::int64_t now = clock_();
    // Repeated failures are logged at growing intervals. After a reset, a failure at second 100 is
    // logged and sets the interval to 2 and the next time to 102; the next one logged comes at 103
    // or later and doubles the interval to 4.
    if (now > nextWarningTime_)
    {
        LOG_WARNING(logger(), "TRAY FAILED TO CONNECT, PORT: " << communicator()->endpoint().second);
        warningInterval_ *= 2;
        nextWarningTime_ = now + warningInterval_;
    }
    TCPClient::onConnectFailed(session);
}

void TrayClient::onSessionClosed(const common::network::SessionPtr& session)
{
    resetWarnings();
    LOG_INFO(logger(), "TRAY DISCONNECTED");
    {
        std::lock_guard<std::mutex> lock(installMutex_);
        // The link that carried the request settles what becomes of it: once written it is
        // dropped, so the next link does not repeat it; otherwise the text stays and resetting
        // installQueuedOn_ makes it due again.
        if (installQueuedOn_ == session)
        {
            if (installWrittenLocked())
                installRequest_.clear();
            else
                LOG_WARNING(logger(),
                            "the link closed before the install request was written; it is kept for the next one");
            installQueuedOn_.reset();
        }
        if (greeted_ == session)
            greeted_.reset();
    }
    TCPClient::onSessionClosed(session);
}

void TrayClient::onMessageReceived(const common::network::SessionPtr& session, const std::string& text)
{
    LOG_INFO(logger(), session->describe() << ". msg RCVD: " << text);
    // Until the handshake is complete, the one text accepted is the service's greeting; anything
    // else closes the session.
    if (session->isHandshakeComplete())
    {
        dispatchMessage(text);
        return;
    }
    if (text != kServiceGreeting)
    {
        LOG_ERROR(logger(), "HANDSHAKE ERROR");
        session->close();
        return;
    }
    // Under the request's lock, so that a request handed over meanwhile either joins the first
    // messages or finds the link greeted.
    std::lock_guard<std::mutex> lock(installMutex_);
    std::vector<std::string> first{kStatusRequest};
    const bool withInstall = !installRequest_.empty() && !installQueuedOn_;
    if (withInstall)
        first.push_back(installRequest_);
    // The status request goes first and the install request second. It counts as queued only if
    // the whole batch was sent.
    const bool allSent = completeHandshake(session, first);
    greeted_ = session;
    if (withInstall && allSent)
        installQueuedOn_ = session;
    else if (withInstall)
        LOG_WARNING(logger(), "the install request was not sent; it is kept for the next link");
}

void TrayClient::dispatchMessage(const std::string& text)
{
    try
    {
        Json::Value message;
        if (!parseObject(text, message))
            return;
        const std::string name = textOf(message, "name");
        const auto handler = handlers_.find(name);
        if (name.empty() || handler == handlers_.end())
            return;
        // A message without "data" yields a null value here, which is neither object nor string
        // and so ends the dispatch. Otherwise the member may be an object or a string holding one
        // as JSON text.
        const Json::Value& data = message["data"];
        Json::Value object;
        if (data.isObject())
            object = data;
        else if (!data.isString() || !parseObject(data.asString(), object))
            return;
        (this->*handler->second)(object);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "std exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "general exception");
    }
}

void TrayClient::processTrayIconStatus(const Json::Value& data)
{
    const std::string type = textOf(data, "type");
    LOG_INFO(logger(), "Type: " << type);
    // Any type other than "inactive", a missing one included, starts the animation.
    if (type == "inactive")
        gui_.StopAnimation();
    else
        gui_.StartAnimation();
}

void TrayClient::processStatus(const Json::Value& data)
{
    ScopedTrace trace(logger(), "tray::TrayClient::processStatus");
    gui_.AddGameInfo(textOf(data, "game_id"), textOf(data, "game_url"), textOf(data, "text"));
}

void TrayClient::processTrayNotif(const Json::Value& data)
{
    ScopedTrace trace(logger(), "tray::TrayClient::processTrayNotif");
    // CMainWnd raises the time-out of 10 to 10000 ms.
    gui_.ShowBalloon(textOf(data, "title"), textOf(data, "body"), 10);
}

} // namespace tray
