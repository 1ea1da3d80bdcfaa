// The send operations of the message logic, its error messages and the tray queue.
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/Logging.h"
#include "common/PasswordMasking.h"
#include "common/Utilities.h"
#include "common/network/LinkUsers.h"
#include "service/games/ActingUser.h"
#include "service/games/ErrorCode.h"
#include "service/games/InstallPath.h"
#include "service/games/ProcessLaunch.h"
#include "service/games/ProgramPaths.h"
#include "service/games/UserSession.h"
#include "service/host/CommunicatorZelvo.h"
#include "service/host/Controller.h"
#include "service/host/ErrorCodes.h"
#include "service/settings/Settings.h"

#include <Poco/UUID.h>
#include <Poco/UUIDGenerator.h>

#include <json/json.h>

#include <unistd.h>

#include <chrono>

namespace service {

namespace {

using common::network::OutgointMsgDestination;

// Wraps a name and its JSON data in one message and routes it to pages or trays: to a given
// session, else to the asker of the current ActScope, else to the destination at large. Error
// replies and problem statistics all end in sendToWeb, which puts an error in place of text that
// does not parse. A tray message may also be queued and a tray started for it; popTrayMessage then
// hands the queue out. The queue and the time of the last start each have their own mutex.
constexpr std::int64_t kTrayStartInterval = 10;

// Raised around the 731 fallback of sendToWeb on this thread, so the fallback cannot recurse.
thread_local int webFallbackDepth = 0;

// The data goes in as raw text, unescaped, so it must itself be a JSON value: "status" with
// {"a":1} carries an object under "data", not a string.
std::string envelope(const std::string& name, const std::string& data)
{
    common::JsonText message;
    message.addString("name", name);
    message.openKey("data");
    message.append(data).append("}");
    return message.str();
}

} // namespace

void ServerLogic::send(const std::string& text, const SessionPtr& session, Destination destination)
{
    // The qualified name calls ServerCommunicator's own send, with no virtual dispatch to an
    // override.
    _controller->communicator().ServerCommunicator::send(text, session, destination, std::string());
}

void ServerLogic::sendGameStateToWeb(int gameId, const std::string& data)
{
    const std::string message = envelope("status", data);
    // Text that does not parse must not be kept as a game's state; sendToWeb logs it and sends the
    // error instead.
    if (!isValidJson(message))
        return sendToWeb("status", data, nullptr);
    // A game's status is state: a page that has not taken the last one gets this in its place.
    const ActScope* act = ActScope::current();
    // The key holds the game's id, as in "status 5", so one game's state does not replace
    // another's.
    _controller->communicator().ServerCommunicator::sendState(
        "status " + std::to_string(gameId), message, OutgointMsgDestination::Plugin, act ? &act->asker() : nullptr);
}

bool ServerLogic::isValidJson(const std::string& text)
{
    Json::Value value;
    return common::parseJson(text, value);
}

void ServerLogic::sendToWeb(const std::string& name, const std::string& data, const SessionPtr& session)
{
    const std::string message = envelope(name, data);
    if (isValidJson(message))
    {
        if (session)
            send(message, session, OutgointMsgDestination::None);
        else if (const ActScope* act = ActScope::current())
            _controller->communicator().sendForAct(message, OutgointMsgDestination::Plugin, act->asker());
        else
            send(message, nullptr, OutgointMsgDestination::Plugin);
        return;
    }
    LOG_ERROR(logger(), "Trying to send invalid JSON message to web. MSG: " << message);
    // The first failure finds 0 and raises it to 1; should the error message itself not parse, the
    // nested call finds 1 and stops after logging.
    if (webFallbackDepth > 0)
        return;
    ++webFallbackDepth;
    try
    {
        // The same session is passed on, so the error goes where the broken message would have
        // gone.
        sendToWeb("error", makeErrorJson(error::HackingAttempt, std::string(), false, -1), session);
    }
    catch (...)
    {
        // The count must come down on a throw too, or this thread would send no fallback error
        // again.
        --webFallbackDepth;
        throw;
    }
    --webFallbackDepth;
}

void ServerLogic::sendToTray(const std::string& name, const std::string& data, bool launchTray)
{
    const std::string message = envelope(name, data);
    // A tray started for an act is its user's; for the service's own notice the session user's.
    if (_pluginSessionCount > 0 && launchTray)
        extLaunchTrayApplication(message, common::network::currentActingUser());
    if (const ActScope* act = ActScope::current())
        _controller->communicator().sendForAct(message, OutgointMsgDestination::Tray, act->asker());
    else
        send(message, nullptr, OutgointMsgDestination::Tray);
}

void ServerLogic::sendToTray(const std::string& name, const std::string& data, bool launchTray,
                             std::optional<unsigned> forUser)
{
    // Without a user the Asker is empty, and the overload below then takes the plain route.
    sendToTray(name, data, launchTray,
               forUser ? common::network::Asker(forUser, common::network::standingGeneration())
                       : common::network::Asker());
}

void ServerLogic::sendToTray(const std::string& name, const std::string& data, bool launchTray,
                             const common::network::Asker& forUser)
{
    if (!forUser.uid || common::network::isOwnOrRoot(*forUser.uid))
        return sendToTray(name, data, launchTray);
    const std::string message = envelope(name, data);
    // A notice of one user's work is never shown to the user who came to the seat since, nor
    // does a tray start for that one.
    if (!common::network::mayStillAct(forUser))
    {
        LOG_WARNING(logger(),
                    "A tray message for user " << *forUser.uid << ", who is not at the seat, is dropped: " << message);
        return;
    }
    if (_pluginSessionCount > 0 && launchTray)
        extLaunchTrayApplication(message, forUser);
    // Sent by user id rather than through the current act, whose asker may be someone else.
    _controller->communicator().sendToTraysOf(message, *forUser.uid);
}

void ServerLogic::sendMsgError(int code, const std::string& text, const SessionPtr& session)
{
    LOG_ERROR(logger(), "service::ServerLogic::sendMsgError - " << errorText(code));
    // The echo of what a client sent may hold its secrets.
    sendToWeb("error", makeErrorJson(code, common::maskPasswords(text), false, -1), session);
}

void ServerLogic::sendGenericError(int code)
{
    LOG_ERROR(logger(), "service::ServerLogic::sendGenericError - " << errorText(code));
    sendToWeb("error", makeErrorJson(code, std::string(), false, -1), nullptr);
}

// Gives one lasting identity: a stored value that does not parse, or is the null UUID, is replaced
// by a random one and saved, so later calls return the same.
std::string ServerLogic::getZGuid()
{
    // Stored with its braces; one written without them is the same identity.
    const std::string stored = Helper::StripBraces(_settings->getString("zelvoservice.zguid", ""));
    Poco::UUID uuid;
    if (uuid.tryParse(stored) && !uuid.isNull())
        return Helper::AddBraces(uuid.toString());
    uuid = Poco::UUIDGenerator::defaultGenerator().createRandom();
    const std::string guid = Helper::AddBraces(uuid.toString());
    _settings->setString("zelvoservice.zguid", guid);
    return guid;
}

std::string ServerLogic::getInstallDate()
{
    std::int64_t installDate = _settings->getInt64("zinstalldate", -1);
    // Zero and negative values count as unset, as does a missing entry through its default of -1;
    // the current time is then saved and stays the install date.
    if (installDate <= 0)
    {
        installDate = Utilities::nowSeconds();
        _settings->setInt64("zinstalldate", installDate);
    }
    return std::to_string(installDate);
}

void ServerLogic::sendProblemStat(const std::string& error, const std::string& errorCode)
{
    common::JsonText problem;
    problem.addString("guid", "")
        .addString("zGUID", getZGuid())
        .addString("zInstallDate", getInstallDate())
        .addInt("serviceId", 0)
        .addString("date", std::to_string(static_cast<long long>(Utilities::nowSeconds())))
        .addString("error", error)
        .addString("errorCode", errorCode);
    common::JsonText data;
    // addRaw nests the finished problem as an object; addString would make it a quoted string.
    data.addString("type", "problem").addRaw("data", problem.str());
    sendToWeb("sendStat", data.str(), nullptr);
}

void ServerLogic::pushTrayMessage(const std::string& text, std::optional<unsigned> forUser)
{
    pushTrayMessage(text, userNow(forUser));
}

void ServerLogic::pushTrayMessage(const std::string& text, const common::network::Asker& forUser)
{
    {
        std::lock_guard<std::mutex> lock(_trayQueueMutex);
        // At the limit one message leaves before one enters, so the queue never grows past
        // kTrayQueueLimit and the newest is kept.
        if (_trayQueue.size() >= kTrayQueueLimit)
        {
            LOG_WARNING(logger(), "The tray queue is full; the oldest message is dropped: " << _trayQueue.front().text);
            _trayQueue.pop_front();
        }
        _trayQueue.push_back(TrayMessage{text, forUser});
    }
    _trayQueueChanged.notify_one();
}

// Waits for a message this tray may have and returns false, with text untouched, when a wait runs
// out. The timeout counts anew after each dropped message: with 1000 ms and a drop at 900 ms, the
// call may last 1900 ms.
bool ServerLogic::popTrayMessage(std::string& text, int timeoutMilliseconds, std::optional<unsigned> trayUser)
{
    std::unique_lock<std::mutex> lock(_trayQueueMutex);
    for (;;)
    {
        if (!_trayQueueChanged.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                                        [this] { return !_trayQueue.empty(); }))
            return false;
        TrayMessage message = std::move(_trayQueue.front());
        _trayQueue.pop_front();
        // Passes the wake-up on, so that another waiting reader takes what is left while this one
        // is busy with its message.
        if (!_trayQueue.empty())
            _trayQueueChanged.notify_one();
        // Root's tray (and the service's own) hears all; a user's only what was queued for it.
        const bool forAnyone = !trayUser || *trayUser == 0 || *trayUser == ::geteuid();
        // A message queued for no user matches no ordinary user's tray. The user's standing is
        // judged here again, since it may have changed while the message was queued.
        if (forAnyone || (message.forUser.uid == trayUser && common::network::mayStillAct(message.forUser)))
        {
            text = std::move(message.text);
            return true;
        }
        LOG_WARNING(logger(), "A tray message queued for another user is dropped: " << message.text);
    }
}

std::size_t ServerLogic::trayQueueSize() const
{
    std::lock_guard<std::mutex> lock(_trayQueueMutex);
    return _trayQueue.size();
}

void ServerLogic::extLaunchTrayApplication(const std::string& message, const common::network::Asker& forUser)
{
    LOG_INFO(logger(), "service::ServerLogic::extLaunchTrayApplication started, msg : " << message);
    const std::wstring& user = _ownSessionUserName;
    // With a tray connected nothing is queued or started; the callers send the message themselves
    // after this returns.
    if (_controller->communicator().hasSession(OutgointMsgDestination::Tray, user))
        return;
    // Queued before the interval is checked, so a message that starts no tray still waits for the
    // one started earlier.
    pushTrayMessage(message, forUser);
    const std::int64_t now = Utilities::nowSeconds();
    {
        std::lock_guard<std::mutex> lock(_trayStartMutex);
        // After a start at 100, a call at 105 stops here (5 < 10) and one at 110 goes on. Check
        // and update share one lock, so two threads cannot both start a tray.
        if (now - _lastTrayStartTime < kTrayStartInterval)
        {
            LOG_INFO(logger(), "service::ServerLogic::extLaunchTrayApplication - wait timeout");
            return;
        }
        // Set before the start is tried, so a failed start also holds the next one back for the
        // interval.
        _lastTrayStartTime = now;
    }
    // The record is dropped at once: the tray runs on by itself. The start waits for the
    // child's exec, which its user may hold.
    offLinkThread(kStartsSequence, "trayStart", nullptr, [forUser] {
        // Works on its own copy of forUser, as the caller may have returned by now. If the program
        // is not accepted nothing starts, and the message stays queued.
        if (const std::optional<Utilities::JudgedProgram> tray =
                Helper::JudgeProgram(Helper::GetProgramPath(2), folderUserOf(forUser)))
            Helper::LaunchProcessAsUser(*tray, std::string(), true, {}, {}, forUser);
    });
}

} // namespace service
