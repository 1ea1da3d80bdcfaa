// The games part of the message logic: the configuration-sensitive objects and their timer,
// the configuration check, the status reports for pages and tray, and the component outcomes.
#include "service/host/ServerLogic.h"

#include "service/host/AutoUpdater.h"

#include "common/ExceptionText.h"
#include "common/JsonText.h"
#include "common/Log.h"
#include "common/NumberText.h"
#include "common/PageThread.h"
#include "common/Utilities.h"
#include "common/network/OutgointMsgDestination.h"
#include "service/games/ErrorCode.h"
#include "service/games/GMG.h"
#include "service/games/Game.h"
#include "service/games/GameInfoReaders.h"
#include "service/games/GameManager.h"
#include "service/games/StatusWord.h"
#include "service/games/Versions.h"
#include "service/host/Controller.h"
#include "service/host/ErrorCodes.h"
#include "service/settings/Settings.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <json/json.h>

#include <ctime>
#include <set>
#include <system_error>

namespace service {

namespace {

std::string joinIds(const std::vector<int>& ids)
{
    std::string text;
    for (const int id : ids)
        text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

} // namespace

void ServerLogic::registerGameHandlers()
{
    registerHandler(
        "getStatus", [this](const Json::Value& data, const SessionPtr& session) { handleGetStatus(data, session); },
        true, true, true);
    registerGameRequestHandlers();
    registerPlayHandlers();
    registerHandler(
        "getAllStatuses",
        [this](const Json::Value& data, const SessionPtr& session) { handleGetAllStatuses(data, session); }, false,
        true, true);
}

std::shared_ptr<GMG> ServerLogic::gameRegistry()
{
    platform::CheckedMutex::ScopedLock lock(_logicMutex);
    return _gameRegistry;
}

std::shared_ptr<ComponentInstaller> ServerLogic::componentInstaller()
{
    platform::CheckedMutex::ScopedLock lock(_logicMutex);
    return _componentInstaller;
}

int ServerLogic::configurationError()
{
    platform::CheckedMutex::ScopedLock lock(_logicMutex);
    return _configurationError;
}

bool ServerLogic::needUpdate()
{
    platform::CheckedMutex::ScopedLock lock(_logicMutex);
    return _needUpdate;
}

bool ServerLogic::gamesListed()
{
    return _gamesListed;
}

bool ServerLogic::hasUpdate()
{
    platform::CheckedMutex::ScopedLock lock(_logicMutex);
    return _hasUpdate;
}

void ServerLogic::startConfigurationWatch()
{
    platform::CheckedMutex::ScopedLock lock(_logicMutex);
    _componentInstaller = ComponentInstaller::create();
    _gameRegistry = GMG::create();
    _gamesListed = false;
    _lastConfigurationCheck = Utilities::nowSeconds();
    _configurationPeriod = static_cast<long>(_checkConfigFreq) * 1000;
    try
    {
        // Its own thread: a pool that others share may have none left when it starts again.
        _configurationTimer.start(std::chrono::milliseconds(_configurationPeriod.load()),
                                  [this] { onConfigurationTimer(); });
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "The configuration timer did not start (" << e.what()
                                                                      << "); until the next restart the configuration "
                                                                         "is read at the pages' requests only");
    }
    _componentInstaller->addObserver(this);
    LOG_INFO(logger(), "Check for configuration change in every " << _checkConfigFreq << " second.");
    LOG_INFO(logger(), "Configuration sensitive objects are CREATED.");
}

void ServerLogic::destroyConfigurationSensitiveObjects()
{
    destroyConfigurationSensitiveObjects(std::chrono::steady_clock::now() + GameManager::kStopBound);
}

void ServerLogic::destroyConfigurationSensitiveObjects(std::chrono::steady_clock::time_point gamesDeadline)
{
    std::shared_ptr<ComponentInstaller> installer = componentInstaller();
    if (installer)
        installer->removeObserver(this);
    stopPingThreads();
    // Without the logic mutex: a running tick may need it to finish. No restart of the timer
    // during or after its stop makes it tick again. Its read is cut, whatever holds its server.
    struct CutReads
    {
        std::atomic<int>& cutting;
        explicit CutReads(std::atomic<int>& counter) : cutting(counter) { ++cutting; }
        ~CutReads() { --cutting; }
    };
    {
        const CutReads cut(_readsCutForRestart);
        _configurationTimer.stop();
    }
    std::shared_ptr<GMG> registry;
    bool ending = false;
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        installer = std::move(_componentInstaller);
        registry = std::move(_gameRegistry);
        ending = _shuttingDown;
        LOG_INFO(logger(), "Configuration sensitive objects are DESTROYED.");
    }
    // The installer and the managers end outside the lock: their threads may still report. The
    // installer's worker first, as it reports to the games; whoever holds either last, what is
    // left of its end runs on a thread of its own.
    if (installer)
        installer->stop();
    installer.reset();
    // A restart's stop ends the pages' work under way: they hear it now, before any request
    // that waited for the restart is served.
    if (!ending)
        tellWorkEndedByRestart();
    if (registry)
        registry->stop(gamesDeadline);
    registry.reset();
}

std::string ServerLogic::iconsUrl()
{
    platform::CheckedMutex::ScopedLock lock(_logicMutex);
    return _currentHeader.iconsUrl;
}

int ServerLogic::loadXmlConfig()
{
    if (_readOutcome)
        return *_readOutcome;
    std::unique_lock<std::mutex> lock(_pageReadMutex);
    const auto asked = std::chrono::steady_clock::now();
    if (_pageReadsEnding)
        return error::CdnUnreachable;
    if (_pageReadRunning && asked - _pageReadStarted >= kPageReadWait)
    {
        LOG_WARNING(logger(), "The configuration's server has not answered the check under way: the request is "
                              "answered as when it cannot be reached");
        return error::CdnUnreachable;
    }
    if (!startPageReads())
    {
        lock.unlock();
        return readConfigurationNow();
    }
    // The check under way, or the next one.
    const std::uint64_t wanted = _pageReadsDone + 1;
    if (!_pageReadRunning)
    {
        _pageReadAsked = true;
        _pageReadChanged.notify_all();
    }
    common::assertMayWait("a page's configuration check");
    const bool done = _pageReadChanged.wait_until(
        lock, asked + kPageReadWait, [this, wanted] { return _pageReadsDone >= wanted || _pageReadsEnding; });
    if (done && !_pageReadsEnding)
        return _pageReadCode;
    LOG_WARNING(logger(), "The configuration's server did not answer within "
                              << kPageReadWait.count() << " ms: the request is answered as when it cannot be reached");
    return error::CdnUnreachable;
}

bool ServerLogic::configurationIsRemote()
{
    return _configuration->getString("game-info-reader.type", "undefined") == "remote";
}

std::uint64_t ServerLogic::askPageRead(bool check, int& outcome)
{
    std::unique_lock<std::mutex> lock(_pageReadMutex);
    outcome = error::CdnUnreachable;
    if (_pageReadsEnding)
        return 0;
    const std::uint64_t next = _pageReadsDone + 1;
    if (_pageReadRunning && configurationIsRemote()
        && (_pageReadGivenUp >= next || std::chrono::steady_clock::now() - _pageReadStarted >= kPageReadWait))
    {
        LOG_WARNING(logger(), "The configuration's server has not answered the check under way: the request is "
                              "answered as when it cannot be reached");
        return 0;
    }
    if (!_pageReadRunning && _pageReadNotBefore - std::chrono::steady_clock::now() >= kPageReadWait)
    {
        // The last read failed and the next is too far off to be waited for.
        outcome = _backOffCode;
        return 0;
    }
    if (!startPageReads())
    {
        lock.unlock();
        outcome = readConfigurationNow();
        return 0;
    }
    if (!_pageReadRunning)
    {
        _pageReadAsked = true;
        _pageCheckAsked = _pageCheckAsked || check;
        _pageReadChanged.notify_all();
    }
    return next;
}

bool ServerLogic::pageReadDone(std::uint64_t wanted, int& outcome)
{
    std::lock_guard<std::mutex> lock(_pageReadMutex);
    if (_pageReadsEnding)
    {
        outcome = error::CdnUnreachable;
        return true;
    }
    outcome = _pageReadCode;
    return _pageReadsDone >= wanted;
}

void ServerLogic::givePageReadUp(std::uint64_t wanted)
{
    std::lock_guard<std::mutex> lock(_pageReadMutex);
    if (_pageReadsDone >= wanted || _pageReadGivenUp >= wanted)
        return;
    _pageReadGivenUp = wanted;
    // The read that holds it up, whoever began it: the page read itself or one it waits behind.
    if (_pageReadRunning)
        _readCut = _readNumber.load();
}

bool ServerLogic::startPageReads()
{
    if (_pageReadThread.joinable())
        return true;
    try
    {
        _pageReadThread = std::thread(&ServerLogic::runPageReads, this);
        return true;
    }
    catch (const std::system_error& e)
    {
        LOG_ERROR(logger(), "No thread for the configuration checks of the pages ("
                                << e.what() << "): each is read on the link's thread");
        return false;
    }
}

void ServerLogic::runPageReads()
{
    platform::nameThread("zelvo-reads");
    std::unique_lock<std::mutex> lock(_pageReadMutex);
    while (true)
    {
        _pageReadChanged.wait(lock, [this] { return _pageReadAsked || _pageReadsEnding; });
        // After a failed read the next waits its turn; the pages that ask meanwhile share it.
        while (!_pageReadsEnding && std::chrono::steady_clock::now() < _pageReadNotBefore)
            _pageReadChanged.wait_until(lock, _pageReadNotBefore);
        if (_pageReadsEnding)
            return;
        _pageReadAsked = false;
        const bool check = _pageCheckAsked;
        _pageCheckAsked = false;
        _pageReadRunning = true;
        _pageReadStarted = std::chrono::steady_clock::now();
        const std::uint64_t number = _pageReadsDone + 1;
        const std::uint64_t generation = _readGeneration;
        lock.unlock();
        int code = error::GenericError;
        const auto abandoned = [this, number] {
            std::lock_guard<std::mutex> given(_pageReadMutex);
            return _pageReadGivenUp >= number;
        };
        try
        {
            if (check)
            {
                code = checkForUpdates(false, abandoned);
            }
            else
            {
                code = readConfigurationNow(abandoned);
            }
        }
        catch (...)
        {
            LOG_ERROR(logger(), common::currentExceptionText({"", "exception: ",
                                                              "unknown exception at a page's "
                                                              "configuration check"}));
        }
        noteReadOutcome(code, generation);
        lock.lock();
        _pageReadRunning = false;
        ++_pageReadsDone;
        _pageReadCode = code;
        _pageReadChanged.notify_all();
        lock.unlock();
        // The requests that waited for it go on, on the link's thread.
        if (Controller* controller = _controller)
            controller->postWaitingRequests();
        lock.lock();
    }
}

std::uint64_t ServerLogic::readGeneration()
{
    std::lock_guard<std::mutex> lock(_pageReadMutex);
    return _readGeneration;
}

void ServerLogic::noteReadOutcome(int code, std::uint64_t generation)
{
    std::lock_guard<std::mutex> lock(_pageReadMutex);
    if (generation != _readGeneration)
        return;
    if (code == 0)
    {
        _pageReadBackOff = std::chrono::milliseconds(0);
        _pageReadNotBefore = {};
        _pageReadChanged.notify_all();
        return;
    }
    const std::chrono::milliseconds longest(std::max<long>(kFirstReadBackOff.count(), _configurationPeriod.load()));
    _pageReadBackOff = _pageReadBackOff.count() == 0 ? kFirstReadBackOff : std::min(_pageReadBackOff * 2, longest);
    _pageReadNotBefore = std::chrono::steady_clock::now() + _pageReadBackOff;
    _backOffCode = code;
}

void ServerLogic::forgetReadFailures()
{
    {
        std::lock_guard<std::mutex> lock(_pageReadMutex);
        ++_readGeneration;
        _pageReadBackOff = std::chrono::milliseconds(0);
        _pageReadNotBefore = {};
    }
    _pageReadChanged.notify_all();
}

void ServerLogic::endPageReads()
{
    {
        std::lock_guard<std::mutex> lock(_pageReadMutex);
        _pageReadsEnding = true;
    }
    _pageReadChanged.notify_all();
    // A check under way ends with the stop: its download is cut.
    if (_pageReadThread.joinable())
        _pageReadThread.join();
}

int ServerLogic::readConfigurationNow()
{
    return readConfigurationNow({});
}

int ServerLogic::readConfigurationNow(const std::function<bool()>& abandoned)
{
    const int code = readGameConfiguration(abandoned);
    checkDueDependencies();
    return code;
}

void ServerLogic::checkDueDependencies()
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (!registry)
        return;
    for (const int id : registry->gameIds())
        if (const std::shared_ptr<GameManager> manager = registry->get(id))
            manager->checkDueDependencies();
}

int ServerLogic::configurationErrorOf(const std::function<void()>& step)
{
    try
    {
        step();
        return 0;
    }
    catch (const Poco::Net::NetException& e)
    {
        LOG_ERROR(logger(), e.displayText());
        return error::CdnUnreachable;
    }
    catch (const Poco::ProtocolException& e)
    {
        LOG_ERROR(logger(), e.displayText());
        return error::ConfigurationDownloadFailed;
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), e.displayText());
        return error::ConfigurationParseFailed;
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "std::exception: " << e.what());
        return error::GenericError;
    }
    catch (...)
    {
        LOG_ERROR(logger(), "service::ServerLogic::loadXmlConfig - unknown exception.");
        return error::GenericError;
    }
}

std::shared_ptr<GameManager> ServerLogic::makeManager(const data::GameInfo& info)
{
    auto game = std::make_shared<Game>();
    game->info = info;
    auto made = GameManager::create(game, this);
    made->setUpdaterStopWait(_updaterStopWait);
    made->setLauncherFilterTimeout(_launcherFilterTimeout);
    return made;
}

ServerLogic::ReadConfiguration ServerLogic::readConfiguration(data::GameInfoReader& reader)
{
    ReadConfiguration read;
    try
    {
        read.header = reader.header();
        while (reader.next())
            read.games.push_back(reader.current());
    }
    catch (...)
    {
        read.failure = std::current_exception();
    }
    const std::shared_ptr<GMG> registry = gameRegistry();
    for (const data::GameInfo& info : read.games)
    {
        if (!registry || registry->get(info.id) || read.made.count(info.id) != 0)
            continue;
        try
        {
            read.made.emplace(info.id, makeManager(info));
        }
        catch (const std::exception&)
        {
            // Made again by the apply, whose failure it then is.
        }
    }
    return read;
}

void ServerLogic::leaveEventsOfUnusedManagers(const ReadConfiguration& read)
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    for (const auto& made : read.made)
        if (!registry || registry->get(made.first) != made.second)
            made.second->leaveEvents();
}

void ServerLogic::applyConfiguration(const ReadConfiguration& read)
{
    _currentHeader = read.header;
    for (const data::GameInfo& info : read.games)
    {
        const std::shared_ptr<GameManager> manager = _gameRegistry ? _gameRegistry->get(info.id) : nullptr;
        if (manager)
        {
            const std::shared_ptr<Game> game = manager->game();
            FastMutex::TryScopedLock gameLock(*game);
            if (!gameLock)
            {
                LOG_INFO(logger(), "Game locked. No changes will be applied");
                continue;
            }
            const bool changed = manager->descriptor() != info;
            if (changed)
                LOG_INFO(logger(), "Game " << info.id << " configuration changed externally");
            manager->replaceDescriptor(info, changed);
        }
        else if (_gameRegistry)
        {
            LOG_INFO(logger(), "Add new game : " << info.id);
            const auto made = read.made.find(info.id);
            _gameRegistry->add(made != read.made.end() ? made->second : makeManager(info));
        }
    }
    if (read.failure)
        std::rethrow_exception(read.failure);
}

int ServerLogic::readGameConfiguration(const std::function<bool()>& abandoned)
{
    common::assertMayWait("the configuration read");
    // One read at a time. The document is fetched without the logic mutex, which the pages'
    // requests take: a server that holds the document holds no page.
    std::unique_lock<std::mutex> reading(_readMutex, std::try_to_lock);
    if (!reading.owns_lock())
    {
        reading.lock();
        // The pages' requests came while the timer's read was under way: they share it.
        if (abandoned)
        {
            platform::CheckedMutex::ScopedLock lock(_logicMutex);
            return _configurationError;
        }
    }
    ++_readNumber;
    if (abandoned && abandoned())
    {
        LOG_INFO(logger(), "The configuration's read is left: the page that asked for it gave up");
        return error::CdnUnreachable;
    }
    std::string environment;
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        if (!_readerFactory)
        {
            // A server that holds the document holds no stop, no restart and no page that gave
            // up: its download ends with each.
            _readerFactory = std::make_unique<data::GameInfoReaderFactory>(_configuration.get(), [this] {
                return _stopAsked.load() || _readsCutForRestart.load() > 0 || _readCut.load() == _readNumber.load()
                       || (_controller && _controller->isStopRequested());
            });
        }
        environment = _environment;
    }
    std::shared_ptr<data::GameInfoReader> reader;
    const int fetched = configurationErrorOf([&] { reader = _readerFactory->create(environment); });
    ReadConfiguration read;
    if (reader)
        read = readConfiguration(*reader);
    // Whatever way the read ends, after the lock below is let go.
    struct LeaveUnused
    {
        ServerLogic& logic;
        const ReadConfiguration& read;
        ~LeaveUnused() { logic.leaveEventsOfUnusedManagers(read); }
    } const leaveUnused{*this, read};

    // Held through the apply, not through telling the pages: a game's status reads the settings
    // store, whose reads may wait for a commit, and the link's thread takes this lock.
    std::unique_lock<platform::CheckedMutex> lock(_logicMutex);
    if (environment != _environment)
    {
        LOG_INFO(logger(), "The configuration of \"" << environment << "\" is left: the environment changed meanwhile");
        return _configurationError;
    }
    _configurationError = reader ? configurationErrorOf([&] { applyConfiguration(read); }) : fetched;
    if (reader && _configurationError == 0 && _gameRegistry)
        _gamesListed = true;

    // A timer being stopped ignores this: nothing a page asks holds up its stop.
    if (!_shuttingDown)
    {
        const int seconds =
            _configurationError == error::CdnUnreachable ? _checkConfigFreqIfNoConnection : _checkConfigFreq;
        if (_configurationPeriod != seconds * 1000L)
            LOG_INFO(logger(), "Next configuration check in " << seconds << " seconds.");
        _configurationPeriod = seconds * 1000L;
        _configurationTimer.restart(std::chrono::milliseconds(_configurationPeriod.load()));
    }
    evaluateServiceVersions();
    logHeaderChanges();
    const bool announce = _configurationError == 0 && _environmentChanged;
    if (announce)
    {
        sendAvailableServices();
        _environmentChanged = false;
    }
    _previousHeader = _currentHeader;
    const int outcome = _configurationError;
    lock.unlock();
    if (announce)
        notifyAllGameStatuses();
    return outcome;
}

void ServerLogic::evaluateServiceVersions()
{
    // A bound that is no version is logged and ignored: the flags keep their values.
    auto compare = [this](const std::string& bound, const char* what, int& result) {
        if (!Helper::IsComparableVersion(bound) || !Helper::IsComparableVersion(_serviceVersion))
        {
            LOG_ERROR(logger(), "service::ServerLogic::loadXmlConfig - " << what << " \"" << bound
                                                                         << "\" is not a version; ignored");
            return false;
        }
        result = Helper::CompareVersions(_serviceVersion, bound);
        return true;
    };
    int result = 0;
    if (!_currentHeader.serviceVersionMin.empty()
        && compare(_currentHeader.serviceVersionMin, "service_version_min", result))
        _needUpdate = result < 0;
    if (!_needUpdate && !_currentHeader.serviceVersionMax.empty()
        && compare(_currentHeader.serviceVersionMax, "service_version_max", result))
        _needUpdate = result > 0;
    if (!_currentHeader.serviceVersionAvail.empty()
        && compare(_currentHeader.serviceVersionAvail, "service_version_available", result))
        _hasUpdate = result < 0;
}

void ServerLogic::logHeaderChanges()
{
    const char* const prefix = "service::ServerLogic::loadXmlConfig";
    if (_currentHeader.serviceVersionMin != _previousHeader.serviceVersionMin)
        LOG_INFO(logger(), prefix << " - serviceVersionMin   : " << _currentHeader.serviceVersionMin);
    if (_currentHeader.serviceVersionMax != _previousHeader.serviceVersionMax)
        LOG_INFO(logger(), prefix << " - serviceVersionMax   : " << _currentHeader.serviceVersionMax);
    if (_currentHeader.serviceVersionAvail != _previousHeader.serviceVersionAvail)
        LOG_INFO(logger(), prefix << " - serviceVersionAvail : " << _currentHeader.serviceVersionAvail);
    if (_currentHeader.installerUrl != _previousHeader.installerUrl)
        LOG_INFO(logger(), prefix << " - installer url : " << _currentHeader.installerUrl);
    if (_currentHeader.iconsUrl != _previousHeader.iconsUrl)
        LOG_INFO(logger(), prefix << " - icons url : " << _currentHeader.iconsUrl);
    LOG_INFO(logger(), prefix << " - hasUpdate : " << (_hasUpdate ? "TRUE" : "FALSE"));
}

bool ServerLogic::isServiceUpdateRequired()
{
    if (_settings->getBool("config.not_update_it", false))
    {
        LOG_INFO(logger(), "Auto-updating is DISABLED!");
        return false;
    }
    return needUpdate();
}

void ServerLogic::onConfigurationTimer()
{
    try
    {
        // A check of its own that works ends the pages' back-off; one that fails leaves it as
        // it is, since its own period already spaces it.
        const std::uint64_t generation = readGeneration();
        if (checkForUpdates(true) == 0)
            noteReadOutcome(0, generation);
        // A tick that a stop or a restart cut ends here: the collection is the next tick's.
        if (!_stopAsked.load() && _readsCutForRestart.load() == 0)
            checkSystemInformation();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
}

int ServerLogic::checkForUpdates(bool notifyChanges, const std::function<bool()>& abandoned)
{
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        _lastConfigurationCheck = Utilities::nowSeconds();
        _needUpdate = false;
    }
    const int code = readGameConfiguration(abandoned);
    // Before the changes are told, so that the pages hear the checks' outcome with them.
    checkDueDependencies();
    // Without the logic's lock: a game's status reads the store, which may wait.
    if (notifyChanges)
        notifyChangedGames();
    std::string installerUrl;
    std::string version;
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        if (!_hasUpdate || _autoUpdater || _shuttingDown)
            return code;
        installerUrl = _currentHeader.installerUrl;
        version = _currentHeader.serviceVersionAvail;
    }
    // Built outside the lock the link's thread takes: it makes its folder and starts a thread.
    auto built = std::make_unique<AutoUpdater>(
        installerUrl, version, [this] { return isIdleForSelfUpdate(); }, _configuration);
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        if (!_autoUpdater && !_shuttingDown)
            _autoUpdater = std::move(built);
    }
    // One built meanwhile, or the stop, wins: this one ends here, outside the lock (a join).
    return code;
}

bool ServerLogic::isIdleForSelfUpdate()
{
    const std::int64_t idlePeriod = selfUpdateSeconds(*_configuration, "auto.update.idlePeriod", 300, logger());
    std::shared_ptr<GMG> registry;
    bool active = false;
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        // The stop ends the games' runs before the updater: they are not idle for it then.
        if (!_gameRegistry || _stopAsked.load())
            return false;
        registry = _gameRegistry;
        active = Utilities::nowSeconds() - _lastActivityTime < idlePeriod;
    }
    LOG_INFO(logger(), "isActive   : " << (active ? "true" : "false"));
    // The games' persisted statuses are read without the logic's lock: a read may wait.
    return !active && !registry->isUpdating(nullptr) && !registry->hasBusyGame(0);
}

void ServerLogic::notifyGameStatus(int gameId)
{
    if (gameId == 0)
    {
        LOG_ERROR(logger(), "invalid gameId 0");
        return;
    }
    std::string word;
    bool paused = false;
    getGameStatus(gameId, word, paused);
    if (!word.empty())
        sendGameStatus(gameId, word, paused);
}

void ServerLogic::getGameStatus(int id, std::string& word, bool& paused)
{
    word.clear();
    paused = false;
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
        return;
    const int persisted = manager->persistedStatus();
    const std::string lastVersion = manager->settings()->getString("last_version", "");
    // Only read: the link's thread stores nothing.
    manager->showLcStatus(manager->settings()->getInt("lcstatus", 0));
    const std::int32_t live = manager->liveStatus();
    if (live == kUpdating)
    {
        sendGameProgress(id);
        return;
    }
    const StatusWord status =
        statusWord(live, !manager->installPath().empty(), manager->descriptor().version, lastVersion, persisted);
    word = status.word;
    paused = status.paused;
}

void ServerLogic::sendGameStatus(int id, const std::string& word, bool paused)
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (!registry)
        return;
    if (const std::shared_ptr<GameManager> manager = registry->get(id))
    {
        const std::string text = manager->fillStatus(word, paused);
        if (!text.empty())
            sendGameStateToWeb(id, text);
    }
    sendTrayStatus(id, word);
}

void ServerLogic::sendGameProgress(int id)
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
        return;
    const std::string text = manager->fillProgress();
    if (!text.empty())
        sendGameStateToWeb(id, text);
    const std::string tray = manager->fillTrayStatus();
    if (tray.empty())
        return;
    sendToTray("trayStatus", tray, false);
    trayIconStep("active");
}

void ServerLogic::notifyAllGameStatuses()
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (!registry)
        return;
    for (const int id : registry->gameIds())
        notifyGameStatus(id);
}

void ServerLogic::notifyChangedGames()
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (!registry)
        return;
    for (const int id : registry->gameIds())
    {
        const std::shared_ptr<GameManager> manager = registry->get(id);
        if (!manager)
            continue;
        bool changed = false;
        {
            FastMutex::TryScopedLock gameLock(*manager->game());
            if (!gameLock)
                continue;
            changed = manager->configurationChanged();
        }
        if (changed)
        {
            LOG_INFO(logger(), "Notify web part about change of game " << id);
            notifyGameStatus(id);
        }
    }
}

void ServerLogic::sendAvailableServices()
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (!registry)
        return;
    sendToWeb("availableServices",
              "{\"services\": [" + joinIds(registry->gameIds())
                  + "], \"environment\": " + common::quoteJsonString(_environment) + "}",
              nullptr);
}

void ServerLogic::handleGetStatus(const Json::Value& data, const SessionPtr&)
{
    if (const int code = servedReadOutcome())
    {
        sendGenericError(code);
        return;
    }
    auto hasElements = [](const Json::Value& value) {
        return (value.isArray() || value.isObject()) && value.size() > 0;
    };
    Json::Value ids = data.isMember("serviceId") ? data["serviceId"] : Json::Value("");
    if (!hasElements(ids))
        ids = data.isMember("services") ? data["services"] : Json::Value("");
    if (ids.isArray() && ids.size() > 0)
    {
        // An id named again is not reported again: what one request sends stays bounded by
        // the number of games, however long its list.
        std::set<int> reported;
        for (const Json::Value& element : ids)
        {
            const int id = element.isConvertibleTo(Json::intValue) && !element.isString()
                               ? element.asInt()
                               : common::toInt(element.asString());
            if (reported.insert(id).second)
                notifyGameStatus(id);
        }
        return;
    }
    notifyAllGameStatuses();
}

void ServerLogic::handleGetAllStatuses(const Json::Value&, const SessionPtr&)
{
    // Asked before any game was known: the check it waited for failed.
    if (const int code = servedReadOutcome())
        sendGenericError(code);
    notifyAllGameStatuses();
}

void ServerLogic::sendGameGenericError(int code, int gameId, const std::string& extra)
{
    // Without games (the configuration-sensitive parts were dropped) no game can err: the games a
    // restart stops are those of the environment left. No page request meets this: each waits
    // for the restart's new games.
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (!registry)
        return;
    registry->setLastError(gameId, code);
    LOG_ERROR(logger(), "service::ServerLogic::sendGameGenericError - " << errorText(code));
    // The extra is a JSON value the pages read as such (its members, not a string).
    sendToWeb("error", makeErrorJson(code, extra, true, gameId), nullptr);
}

void ServerLogic::sendTrayStatus(int id, const std::string& word)
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
        return;
    const std::string text = manager->fillTrayIconStatus(word);
    if (!text.empty())
        sendToTray("trayStatus", text, false);
    trayIconStep(registry->hasUpdatingGame() ? "active" : "inactive");
}

std::string ServerLogic::lastTrayIcon()
{
    std::lock_guard<std::mutex> lock(_trayIconMutex);
    return _lastTrayIcon;
}

void ServerLogic::trayIconStep(const std::string& icon)
{
    {
        std::lock_guard<std::mutex> lock(_trayIconMutex);
        if (icon == _lastTrayIcon)
            return;
        _lastTrayIcon = icon;
    }
    sendToTray("trayIconStatus", common::JsonText().addString("type", icon).str(), false);
}

void ServerLogic::onComponentStateChanged(const ComponentPtr& component)
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (!registry || !component)
        return;
    const std::string id = component->id();
    for (const int gameId : registry->gameIds())
        if (const std::shared_ptr<GameManager> manager = registry->get(gameId))
            manager->recheckDependencies(id);
}

void ServerLogic::onComponentStateChanged(Component* component)
{
    if (!component)
        return;
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (!registry)
        return;
    const std::string id = component->id();
    for (const int gameId : registry->gameIds())
        if (const std::shared_ptr<GameManager> manager = registry->get(gameId))
            manager->recheckDependencies(id);
}

} // namespace service
