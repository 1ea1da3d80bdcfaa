// The small services of the message logic for the pages: their key-value store, the choice of
// the configuration environment, a game's options program, error reports, versions and
// features.
#include "service/host/ServerLogic.h"

#include "common/ExceptionText.h"
#include "common/JsonText.h"
#include "common/Log.h"
#include "common/UrlOrPath.h"
#include "common/network/LinkUsers.h"
#include "platform/ProcessStart.h"
#include "service/games/ErrorCode.h"
#include "service/games/GMG.h"
#include "service/games/GameManager.h"
#include "service/games/ProcessLaunch.h"
#include "service/games/ProgramPaths.h"
#include "service/games/SafeText.h"
#include "service/games/Versions.h"
#include "service/host/ErrorCodes.h"
#include "service/host/RequestMembers.h"
#include "service/settings/Settings.h"

#include <Poco/Util/AbstractConfiguration.h>

#include <json/json.h>

#include <memory>

#include <sys/stat.h>

namespace service {

namespace {

constexpr char kPageDataPrefix[] = "zelvoservice.data";
constexpr std::size_t kPageDataNameLimit = 64;

std::string pageDataKey(const std::string& name)
{
    return std::string(kPageDataPrefix) + "." + name;
}

std::string failureText(const std::exception_ptr& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (...)
    {
        return common::currentExceptionText();
    }
}

} // namespace

bool ServerLogic::isPageDataName(const std::string& name)
{
    if (name.empty() || name.size() > kPageDataNameLimit)
        return false;
    for (const char c : name)
    {
        const bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '_' && c != '-')
            return false;
    }
    return true;
}

void ServerLogic::handleSetData(const Json::Value& data, const SessionPtr& session)
{
    const std::string name = textMember(data, "name");
    const std::string value = textMember(data, "value");
    // A dot or a backslash would make registry keys of their own.
    if (!isPageDataName(name))
    {
        LOG_WARNING(logger(), "setData: the name is no item name; nothing is stored");
        return sendMsgError(error::InvalidMessage, common::toJsonString(data), session);
    }
    const std::string key = pageDataKey(name);
    const int limit = _configuration->getInt("zelvoservice.data.max-items", 1000);
    if (!_settings->has(key) && static_cast<long long>(_settings->keys(kPageDataPrefix).size()) >= limit)
    {
        LOG_WARNING(logger(), "setData: the pages already keep " << limit << " items; nothing is stored");
        return sendMsgError(error::InvalidMessage, common::toJsonString(data), session);
    }
    storeForPage("setData", key, value, session);
}

void ServerLogic::storeForPage(const std::string& request, const std::string& key, const std::string& value,
                               const SessionPtr& session)
{
    // Answered once committed, on the link's thread, which never waits for the commit: a write
    // that fails is answered as a failed request, never taken for stored.
    const LogicPosts::Poster post = _writeAnswers.poster();
    _settings->setString(key, value,
                         [post, request, key, session, asker = askerOf(session)](std::exception_ptr failure) {
                             if (!failure)
                                 return;
                             const std::string why = failureText(failure);
                             post([request, key, why, session, asker](ServerLogic& logic) {
                                 LOG_ERROR(logic.logger(), request << ": \"" << key << "\" is not stored: " << why);
                                 const ActScope act(session, asker);
                                 if (session)
                                     logic.sendMsgError(error::HandlerFailed, request, session);
                                 // The asker's pages that read the item meanwhile heard the value not stored: they hear
                                 // the stored one again.
                                 if (request == "setData")
                                     logic.tellStoredPageData(key.substr(sizeof(kPageDataPrefix)));
                             });
                         });
}

void ServerLogic::tellStoredPageData(const std::string& name)
{
    const std::string value = _settings->getString(pageDataKey(name), "");
    sendToWeb("setData", common::JsonText().addString("name", name).addString("value", value).str());
}

void ServerLogic::handleGetData(const Json::Value& data, const SessionPtr& session)
{
    const std::string name = textMember(data, "name");
    if (!isPageDataName(name))
        return sendMsgError(error::InvalidMessage, common::toJsonString(data), session);
    tellStoredPageData(name);
}

void ServerLogic::handleSetEnvironment(const Json::Value& data, const SessionPtr& session)
{
    // A missing name reads as the number 0.
    const std::string name = data.get("name", Json::Value(0)).asString();
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        if (name == _environment)
            return;
    }
    // The name goes into the configuration's address or file name; once stored, a bad one
    // would fail every check, also after a restart.
    if (!data::isSafeName(name))
    {
        LOG_WARNING(logger(), "setEnvironment: \"" << name << "\" is no environment name; nothing changes");
        return sendMsgError(error::InvalidMessage, common::toJsonString(data), session);
    }
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        _environment = name;
        _environmentChanged = true;
    }
    storeForPage("setEnvironment", "config.environment", name, session);
    LOG_INFO(logger(), "Environment changed to: " << name);
    // A run of the old environment's network checks sends nothing once the change is answered;
    // it ends by itself, unwaited.
    stopPingThreads();
    restartConfigurationWatch();
}

void ServerLogic::handleConfigure(const Json::Value& data, const SessionPtr& session)
{
    const int id = intMember(data, "serviceId");
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
        return sendGameGenericError(error::UnknownGame, id, "");
    if (manager->liveStatus() != kIdle)
        return;
    const std::string name = manager->descriptor().opt_name;
    if (name.empty())
        return;
    // The name comes from the configuration: it must not start a program outside the game.
    if (!Utilities::isSafeRelativeName(name))
    {
        LOG_ERROR(logger(), "The options program \"" << name << "\" of game " << id
                                                     << " is not inside the game folder; it is not started");
        return;
    }
    // The program is walked to and started for the user the asker's request is for, off the
    // link's thread: the walk reads folders others may reach and the user database. A start that
    // fails is answered to the asker alone, with why. The start waits for the child's exec, which
    // its user may hold.
    offLinkThread(kStartsSequence, "configure", session, [this, manager, id, session, asker = askerOf(session)] {
        // Started only for the user who asked, never for one who came to the seat meanwhile, and
        // judged again after the walk, which may wait.
        const common::network::Asker user = common::network::actingUser(asker);
        if (!askerMayAct(asker, "configure", id))
            return;
        const std::optional<Utilities::JudgedProgram> program = manager->optionsProgram(user);
        if (!program || !askerMayAct(asker, "configure", id))
            return;
        const std::unique_ptr<Helper::ProcessInfo> started =
            Helper::LaunchProcessAsUser(*program, std::string(), true, {}, {}, user);
        if (!started->started())
            sendToWeb("error", makeErrorJson(error::LaunchFailed, Helper::StartFailureExtra(*started), true, id),
                      session);
    });
}

void ServerLogic::handleLogError(const Json::Value& data, const SessionPtr& session)
{
    const int id = intMember(data, "serviceId");
    const std::string code = textMember(data, "code");
    const std::string message = textMember(data, "message");
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    // The statistic may make and store the installation's identity: stored before the page hears it.
    offLinkThread(manager ? id : 0, "logError", session, [this, manager, id, code, message, asker = askerOf(session)] {
        if (!askerMayAct(asker, "logError", id))
            return;
        if (manager)
            manager->reportProblem(code, message);
        else
            sendProblemStat(code, message);
    });
}

void ServerLogic::handlePluginVersion(const Json::Value& data, const SessionPtr&)
{
    const std::string version = data.get("version", "0.0.0.0").asString();
    // Without a library every page would be told to reload, on every request.
    if (!Helper::ProgramFileExists(1))
    {
        LOG_INFO(logger(), "No plug-in library is installed; the plug-in version " << version << " is not compared");
        return;
    }
    const std::string installed = Helper::GetProgramVersion(1);
    if (Helper::CompareVersions(version, installed) < 0)
        sendToWeb("reloadPlugin", "{}");
}

void ServerLogic::handleGetVersions(const Json::Value&, const SessionPtr&)
{
    if (const int code = servedReadOutcome())
        sendGenericError(code);
    common::JsonText versions;
    versions.addString("pluginVersion", Helper::GetProgramVersion(1))
        .addString("serviceVersion", _serviceVersion)
        .addString("trayVersion", Helper::GetProgramVersion(2))
        .addString("need_update", isServiceUpdateRequired() ? "1" : "0");
    sendToWeb("setVersions", versions.str());
    sendAvailableServices();
}

void ServerLogic::handleGetFeature(const Json::Value&, const SessionPtr&)
{
    sendToWeb("setFeature", "{\"features\": [\"dependencyCheck\", \"getTrackingData\"]}");
}

} // namespace service
