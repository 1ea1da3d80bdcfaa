// Construction, handler registration, the greeting and the dispatch of the message logic.
#include "service/host/ServerLogic.h"

#include "common/ExceptionText.h"
#include "common/Utilities.h"

#include "service/host/AutoUpdater.h"

#include "common/JsonText.h"
#include "common/Localization.h"
#include "common/Log.h"
#include "common/Logging.h"
#include "common/NameLookup.h"
#include "common/NumberText.h"
#include "common/OwnThreadEnd.h"
#include "common/PageThread.h"
#include "common/PasswordMasking.h"
#include "common/ScopedTrace.h"
#include "common/Singleton.h"
#include "common/network/EventsServer.h"
#include "common/network/Session.h"
#include "downloader/GDownloader.h"
#include "service/games/ActingUser.h"
#include "service/games/ErrorCode.h"
#include "service/games/GMG.h"
#include "service/games/GameInfoReaders.h"
#include "service/games/GameManager.h"
#include "service/games/ProgramPaths.h"
#include "service/games/UserSession.h"
#include "service/host/CommunicatorZelvo.h"
#include "service/host/Controller.h"
#include "service/host/WaitingRequests.h"
#include "service/host/WorkSequences.h"
#include "service/settings/Settings.h"
#include "service/settings/SettingsFactory.h"
#include "service/web/AuthorizationManager.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/Crypto.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/Logger.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <json/json.h>

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace service {

namespace {

using common::network::OutgointMsgDestination;

constexpr char kUpdaterStopWaitKey[] = "games.updater.stop-timeout";

// Undoes the process-wide set-up of the constructor when the construction fails after it
// (the destructor, which does it otherwise, does not run then).
class SetUpUndo
{
public:
    ~SetUpUndo()
    {
        if (_armed)
        {
            Poco::Crypto::uninitializeCrypto();
            common::Localization::destroy();
        }
    }
    void release() { _armed = false; }

private:
    bool _armed = true;
};

// The language files in the service's own folder.
void loadLanguages()
{
    common::Localization::initialize();
}

} // namespace

ServerLogic::DownloaderHolder::DownloaderHolder()
{
    Singleton<GDownloader>::create();
}

ServerLogic::DownloaderHolder::~DownloaderHolder()
{
    Singleton<GDownloader>::destroy();
}

ServerLogic::ServerLogic(Controller* controller)
    : LogSource("service.logic")
    , _controller(controller)
    , _lastActivityTime(Utilities::nowSeconds())
    , _ownSessionUserName(Helper::GetCurrentSessionUserName())
{
    // The download engine's own loggers ("vav.*") stay silent.
    Poco::Logger::get("vav").setLevel(0);
    logModuleVersions();
    loadLanguages();
    Poco::Crypto::initializeCrypto();
    SetUpUndo undo;
    logOperatingSystemVersion();
    // The request table first: everything started below may already reach the pages.
    registerGameHandlers();
    registerPageRequestHandlers();
    registerAccountHandlers();
    for (const char* name : {"install", "update", "repair", "play", "playEncrypted"})
        readsConfiguration(name, ConfigurationRead::Always);
    for (const char* name : {"getStatus", "getVersions"})
        readsConfiguration(name, ConfigurationRead::WhenFailed);

    _waitingRequests = std::make_unique<WaitingRequests>();
    _workSequences = std::make_unique<WorkSequences>();
    _settings = _controller->settingsFactory().createSettings();
    _configuration = Poco::AutoPtr<Poco::Util::AbstractConfiguration>(&_controller->configuration(), true);
    // Made before the configuration watch starts: the managers it creates record events here.
    const std::string eventsFile = _configuration->getString("tracking.events.file", "");
    _eventStore = eventsFile.empty() ? std::make_unique<EventStore>() : std::make_unique<EventStore>(eventsFile);
    _probeRoot = _configuration->getString("sysinfo.probe.root", "/");
    const std::string sysInfoFile = _configuration->getString("tracking.sysinfo.file", "");
    _systemInfo = sysInfoFile.empty() ? std::make_unique<SystemInfo>(_probeRoot)
                                      : std::make_unique<SystemInfo>(_probeRoot, sysInfoFile);

    _gamesLastDir = _settings->getString("zelvoservice.Games.LastDir", "");
    LOG_INFO(logger(), "Games preferred location (LastDir): " << _gamesLastDir);

    const int connections = std::min(_configuration->getInt("downloader.max.connections", 1), 4);
    Singleton<GDownloader>::instance().defaultOptions().setConnectionCount(connections);

    _environment = _settings->getString("config.environment", "live");
    _checkConfigFreq = _configuration->getInt("check.config.freq", 600);
    _checkConfigFreqIfNoConnection = _configuration->getInt("check.config.freq-if-no-connection", 10);
    _launcherFilterTimeout =
        std::chrono::seconds(std::max(1, _configuration->getInt("games.launcher-filter.timeout", 30)));
    if (_configuration->hasProperty(kUpdaterStopWaitKey))
        _updaterStopWait = parseUpdaterStopWait(_configuration->getString(kUpdaterStopWaitKey));
    // The system version that "enableForOS" patterns of the game configuration are matched
    // against: this host has no Windows version, so it is configured.
    _osVersion = _configuration->getString("os.version", "10.0");
    _pingOptions.replyWait =
        std::chrono::milliseconds(std::max(1, _configuration->getInt("diagnostics.reply-wait", 5000)));
    _pingOptions.sendGap = std::chrono::milliseconds(std::max(0, _configuration->getInt("diagnostics.send-gap", 1000)));
    _maxPingRuns = std::max(1, _configuration->getInt("diagnostics.max-runs", 4));
    // The runs' lookups given up that the C library still runs count too: however often pages
    // ask and stop, they hold no more of its threads than the runs may, and the service's own
    // lookups find the rest free.
    _pingOptions.lookups = std::make_shared<common::LookupShare>(_maxPingRuns);
    TraceCleaner::Options cleaning;
    cleaning.retryWait =
        std::chrono::milliseconds(std::max(0, _configuration->getInt("trace-cleaner.retry-wait", 60000)));
    // The service's own work: for the session user it serves.
    cleaning.folderUser = [] { return folderUserOf(common::network::servedSessionUser()); };
    _traceCleaner = std::make_unique<TraceCleaner>(cleaning);

    startEventsServer();
    startAccounts();
    startConfigurationWatch();
    initIdentity();
    // The timer's system-information work reads the identity from now on.
    _identityReady = true;
    _eventStore->add("application-launched", "zelvo", -1);
    undo.release();
}

void ServerLogic::beginGamesStop()
{
    // First: a configuration download ends, and the self-update finds nothing idle from now on.
    _stopAsked = true;
    const auto deadline = std::chrono::steady_clock::now() + GameManager::kStopBound;
    _gamesStopDeadline = deadline;
    if (const std::shared_ptr<GMG> registry = gameRegistry())
        registry->beginStop(deadline);
}

ServerLogic::~ServerLogic()
{
    ScopedTrace trace(logger(), "service::ServerLogic::~ServerLogic");
    // Before anything waits: a configuration check under way ends its download with it.
    _stopAsked = true;
    stopPingsForGood();
    endPageReads();
    // The requests' work under way ends before anything it uses.
    _workSequences.reset();
    _authorizationManager.reset();
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        _shuttingDown = true;
    }
    _traceCleaner.reset();
    std::unique_ptr<AutoUpdater> updater;
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        updater = std::move(_autoUpdater);
    }
    // Ended first, while the games its idle test reads are still there; joined without the logic
    // mutex, as that test takes it.
    updater.reset();
    // One deadline for the games: a restart under way ends its old games by its own, and what
    // it made ends by this one, never one stop's time after the other.
    const auto begun = _gamesStopDeadline.load();
    const auto gamesDeadline = begun != std::chrono::steady_clock::time_point{}
                                   ? begun
                                   : std::chrono::steady_clock::now() + GameManager::kStopBound;
    endRestarts();
    destroyConfigurationSensitiveObjects(gamesDeadline);
    awaitGamesEnds(gamesDeadline);
    // The runs stopped at the start: each ends within a few tenths of a second.
    awaitPingRuns();
    if (_eventsServer)
        _eventsServer->stop();
    _eventsServer.reset();
    _controller = nullptr;
    _cipher.reset();
    _privateKey.reset();
    Poco::Crypto::uninitializeCrypto();
    common::Localization::destroy();
}

void ServerLogic::awaitGamesEnds(std::chrono::steady_clock::time_point gamesDeadline)
{
    // Registries, managers and installers let go anywhere end on threads of their own, and they
    // report to this logic and its events listener: these go only after them.
    if (!common::awaitOwnThreadEnds(std::max(gamesDeadline, std::chrono::steady_clock::now() + kEndsAfterTheGames)))
        LOG_WARNING(logger(), "The games' ends outlast the stop; the logic ends without them");
}

std::string ServerLogic::gamesLastDir() const
{
    std::lock_guard<std::mutex> lock(_gamesLastDirMutex);
    return _gamesLastDir;
}

void ServerLogic::offLinkThread(int key, const std::string& request, const SessionPtr& session,
                                std::function<void()> work)
{
    if (!common::onPageThread())
        return work();
    Controller* const controller = _controller;
    auto guarded = [this, controller, key, request, session, asker = askerOf(session), work = std::move(work)] {
        // Whatever the work throws, and whatever its answer throws, the page goes on.
        struct Resume
        {
            Controller* controller;
            const SessionPtr& session;
            ~Resume()
            {
                if (!session)
                    return;
                try
                {
                    controller->postToLogic([session = session](ServerLogic& logic) { logic.resumeSession(session); });
                }
                catch (...)
                {
                    // Nothing to resume on: the controller's run ends.
                }
            }
        } const resume{controller, session};
        const ActScope act(session, asker);
        // A page's work goes with the page: none begins once its link closed.
        if (session && session->isClosing())
        {
            LOG_WARNING(logger(), session->describe()
                                      << ". \"" << request << "\" is not carried out: its page is gone");
            return;
        }
        // Its turn may come after a seat switch: a page's work is done only while its user may
        // still connect.
        if (session && !askerMayAct(asker, request, key))
            return;
        try
        {
            work();
        }
        catch (...)
        {
            LOG_ERROR(logger(),
                      common::currentExceptionText({"exception while handling \"" + request + "\" message. desc: ",
                                                    "exception while handling \"" + request + "\" message. desc: ",
                                                    "unknown exception while handling \"" + request + "\" message"}));
            if (session)
                sendMsgError(error::HandlerFailed, request, session);
        }
    };
    if (session)
        ++_sessionsAtWork[session->id()];
    if (_workSequences->post(key, std::move(guarded)))
        return;
    LOG_WARNING(logger(), "\"" << request << "\" is not carried out: the service ends");
    // Not resumed here: this may be a turn of the waiting requests; their deadline serves them.
    const auto found = session ? _sessionsAtWork.find(session->id()) : _sessionsAtWork.end();
    if (found != _sessionsAtWork.end() && --found->second == 0)
        _sessionsAtWork.erase(found);
}

bool ServerLogic::atWork(const SessionPtr& session) const
{
    return session && _sessionsAtWork.count(session->id()) != 0;
}

void ServerLogic::resumeSession(const SessionPtr& session)
{
    const auto found = _sessionsAtWork.find(session->id());
    if (found == _sessionsAtWork.end())
        return;
    if (--found->second > 0)
        return;
    _sessionsAtWork.erase(found);
    // Its requests that waited behind the work go on from the head of its queue.
    if (_waitingRequests->holds(session))
        serveWaitingRequests();
}

void ServerLogic::logModuleVersions()
{
    _serviceVersion = Helper::GetProgramVersion(0);
    const std::string pluginVersion = Helper::GetProgramVersion(1);
    const std::string trayVersion = Helper::GetProgramVersion(2);
    LOG_INFO(logger(), "Module version - serviceVersion      : " << _serviceVersion);
    LOG_INFO(logger(), "Module version - pluginVersion       : " << pluginVersion);
    LOG_INFO(logger(), "Module version - trayVersion         : " << trayVersion);
}

void ServerLogic::logOperatingSystemVersion()
{
    utsname name{};
    unsigned major = 0;
    unsigned minor = 0;
    if (::uname(&name) == 0 && std::sscanf(name.release, "%u.%u", &major, &minor) == 2)
        LOG_INFO(logger(), "OS version: " << major << "." << minor);
    else
        LOG_ERROR(logger(), "Failed to retrieve OS Version");
}

std::vector<std::uint16_t> ServerLogic::parseEventsPorts(const std::string& text)
{
    std::vector<std::uint16_t> ports;
    const Poco::StringTokenizer items(text, ";",
                                      Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    for (const std::string& item : items)
    {
        const int port = common::toInt(item);
        if (port < 1 || port > 65535)
        {
            LOG_ERROR(logger(), "gueServer.ports: " << item << " is not a port (1..65535); it is left out");
            continue;
        }
        ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

std::chrono::milliseconds ServerLogic::parseUpdaterStopWait(const std::string& text)
{
    const std::string trimmed = Poco::trim(text);
    std::int64_t milliseconds = -1;
    const char* end = trimmed.data() + trimmed.size();
    const std::from_chars_result parsed = std::from_chars(trimmed.data(), end, milliseconds);
    if (trimmed.empty() || parsed.ec != std::errc() || parsed.ptr != end || milliseconds < 0)
    {
        LOG_ERROR(logger(), kUpdaterStopWaitKey << ": \"" << text << "\" is not a number of milliseconds (0 or more); "
                                                << kDefaultUpdaterStopWait.count() << " is kept");
        return kDefaultUpdaterStopWait;
    }
    return std::chrono::milliseconds(milliseconds);
}

void ServerLogic::startEventsServer()
{
    _eventsPorts = parseEventsPorts(_configuration->getString("gueServer.ports", "44255"));
    _eventsServer = std::make_unique<common::network::EventsServer>();
    if (_eventsServer->start(_eventsPorts))
        return;
    // Another account may hold every configured port: the updaters are told the port on their
    // command line, so any port does.
    LOG_WARNING(logger(), "the events listener takes a port the system gives");
    _eventsServer->start({0});
}

void ServerLogic::registerHandler(const std::string& name, MessageHandler handler, bool dataMustBeObject,
                                  bool countsAsActivity, bool needsGames)
{
    if (_handlers.count(name) != 0)
    {
        LOG_ERROR(logger(), "Message handler for \"" << name << "\" message is already registered.");
        LOG_ERROR(logger(), "Failed to insert \"" << name << "\" massage handler into map.");
        return;
    }
    _handlers.emplace(name, HandlerEntry{std::move(handler), dataMustBeObject, countsAsActivity, needsGames});
}

void ServerLogic::readsConfiguration(const std::string& name, ConfigurationRead when)
{
    const auto found = _handlers.find(name);
    if (found != _handlers.end())
        found->second.read = when;
}

void ServerLogic::registerRequest(const std::string& name, RequestHandler handler, bool dataMustBeObject,
                                  bool countsAsActivity, bool needsGames)
{
    registerHandler(
        name, [this, handler](const Json::Value& data, const SessionPtr& session) { (this->*handler)(data, session); },
        dataMustBeObject, countsAsActivity, needsGames);
}

void ServerLogic::registerPageRequestHandlers()
{
    registerRequest("configure", &ServerLogic::handleConfigure, true, true, true);
    registerRequest("logError", &ServerLogic::handleLogError, true, true, true);
    registerRequest("setData", &ServerLogic::handleSetData, true, true);
    registerRequest("setEnvironment", &ServerLogic::handleSetEnvironment, true, true);
    registerRequest("browseDir", &ServerLogic::handleBrowseDir, true, true, true);
    registerRequest("setUIDirSelected", &ServerLogic::handleSetUIDirSelected, true, true, true);
    registerRequest("pluginVersion", &ServerLogic::handlePluginVersion, true, true);
    registerRequest("getDefaultInstallDir", &ServerLogic::handleGetDefaultInstallDir, true, true, true);
    registerRequest("changeDefaultInstallDir", &ServerLogic::handleChangeDefaultInstallDir, true, true, true);
    registerRequest("getData", &ServerLogic::handleGetData, true, true);
    registerRequest("getVersions", &ServerLogic::handleGetVersions, false, true);
    registerRequest("logined", &ServerLogic::handleGetPCSpecStat, false, true);
    registerRequest("getPCSpecStat", &ServerLogic::handleGetPCSpecStat, false, true);
    registerRequest("getPingStat", &ServerLogic::handleGetPingStat, true, true);
    registerRequest("getFeature", &ServerLogic::handleGetFeature, false, true);
    registerRequest("getAppIdentity", &ServerLogic::handleGetAppIdentity, false, true);
    registerRequest("getTrackingData", &ServerLogic::handleGetTrackingData, true, false);
}

void ServerLogic::onMessage(const SessionPtr& session, const std::string& text)
{
    LOG_INFO(logger(), session->describe()
                           << ". msg RCVD: " << (session->isHandshakeComplete() ? common::requestLogText(text) : text));
    if (session->isHandshakeComplete())
    {
        dispatchMessage(text, session);
        return;
    }
    greet(session, text);
}

void ServerLogic::greet(const SessionPtr& session, const std::string& text)
{
    CommunicatorZelvo& communicator = _controller->communicator();
    if (text == "HELLO I AM TRAY")
    {
        // Counted before the answer, so that whoever got the answer finds the session counted.
        session->setProperty("type", OutgointMsgDestination::Tray);
        ++_traySessionCount;
        communicator.sendAndCompleteHandshake("HELLO I AM SERVICE", session);
        std::string queued;
        // Only what is queued already: the greeting waits for nothing.
        while (popTrayMessage(queued, 0, common::network::ServerCommunicator::peerUid(*session)))
            communicator.ServerCommunicator::send(queued, session, OutgointMsgDestination::Tray, std::string());
        // Icon words go out only when they change; a tray that greets later (often one started
        // for the very install that made the icon busy) would never hear that it is busy.
        if (lastTrayIcon() == "active")
            sendToTray("trayIconStatus", common::JsonText().addString("type", "active").str(), false);
    }
    else if (text == "HELLO I AM UI")
    {
        session->setProperty("type", OutgointMsgDestination::UI);
        communicator.sendAndCompleteHandshake("HELLO I AM SERVICE", session);
    }
    else if (text == "HELLO I AM PLUGIN")
    {
        session->setProperty("type", OutgointMsgDestination::Plugin);
        const bool first = ++_pluginSessionCount == 1;
        communicator.sendAndCompleteHandshake("HELLO I AM SERVICE", session);
        bool stale = false;
        {
            platform::CheckedMutex::ScopedLock lock(_logicMutex);
            stale = _lastConfigurationCheck + _checkConfigFreq < Utilities::nowSeconds();
        }
        if (first && stale)
        {
            LOG_INFO(logger(), "first pluging is connected");
            // Asked, never waited for: the greeting is answered and the pages go on meanwhile.
            int ignored = 0;
            askPageRead(true, ignored);
        }
    }
    else
    {
        session->close();
    }
}

void ServerLogic::serveMessage(const std::string& text, const Json::Value& message, bool isObject,
                               const SessionPtr& session)
{
    if (!isObject)
    {
        if (text.size() == 2)
            LOG_WARNING(logger(), "Ignoring message: " << text);
        else
            sendMsgError(error::InvalidJson, text, session);
        return;
    }

    // A "name" that is an array or an object names no request: the message is refused, the
    // session goes on.
    const Json::Value& nameValue = message["name"];
    if (nameValue.isArray() || nameValue.isObject())
    {
        sendMsgError(error::InvalidMessage, common::toJsonString(nameValue), session);
        return;
    }
    const std::string name = nameValue.isNull() ? std::string() : nameValue.asString();

    const auto found = _handlers.find(name);
    if (found == _handlers.end())
    {
        LOG_ERROR(logger(), "No message handler registered for \"" << name << "\" message");
        sendMsgError(error::MessageNotSupported, name, session);
        return;
    }
    if (found->second.countsAsActivity)
        _lastActivityTime = Utilities::nowSeconds();
    Json::Value data = message.isMember("data") ? message["data"] : Json::Value("");
    serveRequest(found->second, name, std::move(data), session);
}

void ServerLogic::serveRequest(const HandlerEntry& entry, const std::string& name, Json::Value data,
                               const SessionPtr& session)
{
    std::string dataText;
    if (data.isString())
    {
        dataText = data.asString();
        if (entry.dataMustBeObject)
        {
            Json::Value parsed;
            if (!common::parseJson(dataText, parsed))
            {
                sendMsgError(error::InvalidJson, dataText, session);
                return;
            }
            data = std::move(parsed);
        }
    }
    else
    {
        dataText = common::toJsonString(data);
        common::stripTrailingNewlines(dataText);
    }

    try
    {
        if (entry.dataMustBeObject && !data.isObject())
            sendMsgError(error::InvalidMessage, dataText, session);
        else
            entry.handler(data, session);
    }
    catch (const std::exception&)
    {
        LOG_ERROR(logger(),
                  "exception while handling \"" << name << "\" message. desc: " << common::currentExceptionText());
        sendMsgError(error::HandlerFailed, name, session);
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception while handling \"" << name << "\" message. desc: ");
        sendMsgError(error::HandlerFailed, name, session);
    }
}

void ServerLogic::onSessionOpened(const SessionPtr& session)
{
    session->setProperty("user", std::string("anonymous"));
    session->setProperty("type", OutgointMsgDestination::None);
    session->setProperty("name", _ownSessionUserName);
    if (_authorizationManager)
        _authorizationManager->attachSession(session);
}

void ServerLogic::onSessionClosed(const SessionPtr& session)
{
    // What the page left waiting goes with it: a page that connects again asks anew.
    if (const std::size_t dropped = _waitingRequests->drop(session))
        LOG_WARNING(logger(), session->describe()
                                  << ". Its page is gone: its " << dropped << " waiting requests are dropped");
    _sessionsAtWork.erase(session->id());
    endDialogsOfPage(session->id());
    stopPingThreadsOf(session->id());
    if (_authorizationManager)
        _authorizationManager->detachSession(session);
    switch (common::network::getSessionType(session))
    {
    case OutgointMsgDestination::Plugin:
        --_pluginSessionCount;
        break;
    case OutgointMsgDestination::Tray:
        --_traySessionCount;
        break;
    default:
        break;
    }
    LOG_INFO(logger(), session->describe() << ". DISCONNECTED");
}

} // namespace service
