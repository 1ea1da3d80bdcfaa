/*
 * Keeps one game's state and gives the other threads a guarded way to it: status changes, stop and
 * cancel signals, dependency checks, statistics and the JSON reports. The usual pattern is to copy
 * what is needed from the Game under the manager mutex, let it go, and only then read the store,
 * call the owner or wait. A page's word such as cancel or pause goes through takeWord into the
 * live status, wakes the run's waits where needed, and is then told to the pages by
 * notifyStatusChanged. A stop runs in a fixed order: beginStop signals, joinThreads waits,
 * leaveEvents unsubscribes.
 */
#include "service/games/GameManager.h"

#include "common/JsonText.h"
#include "common/Localization.h"
#include "common/Log.h"
#include "common/Logging.h"
#include "common/OwnThreadEnd.h"
#include "common/PlatformUtilities.h"
#include "common/Utilities.h"
#include "common/network/EventsServer.h"
#include "platform/PageThread.h"
#include "platform/Paths.h"
#include "service/games/ActingUser.h"
#include "service/games/Component.h"
#include "service/games/ComponentInstaller.h"
#include "service/games/ErrorCode.h"
#include "service/games/GameOwner.h"
#include "service/games/InstallPath.h"
#include "service/games/InstallStats.h"
#include "service/games/PartnersData.h"
#include "service/games/Versions.h"
#include "service/settings/Settings.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

namespace service {

namespace {

std::string percent(float value)
{
    return common::formatDouble(value, 2);
}

std::string localized(const std::string& key)
{
    return common::Localization::text(key);
}

// For 10 and 20 the text is "10, 20"; no sizes give an empty text. The empty text marks the first
// entry, which works because a number's text is never empty.
std::string joinSizes(const std::vector<std::int64_t>& sizes)
{
    std::string text;
    for (const std::int64_t size : sizes)
        text += (text.empty() ? "" : ", ") + std::to_string(size);
    return text;
}

// The updater's log file in the service's own log folder, made empty when it is not there yet.
void makeLogFile(const std::string& path)
{
    // A file that exists is left alone. The name is exact to the second only, so two callers
    // within one second share a file and the later one must not empty it.
    if (!Poco::File(platform::hostPath(path)).exists())
        Utilities::writeFile(path, std::string());
}

} // namespace

std::string formatLocalized(const std::string& key, const std::string& argument)
{
    return common::Localization::format(key, argument);
}

// The base class reads the key from the parameter before it is moved into _game, and _gameId is
// read from _game after that. The owner must not be null here, since the settings view is made
// from it.
GameManager::GameManager(std::shared_ptr<Game> game, GameOwner* owner)
    : LogSource(game->info.key.empty() ? std::string("game") : game->info.key)
    , _game(std::move(game))
    , _gameId(_game->info.id)
    , _owner(owner)
{
    // The store is read before the lock is taken: a read may wait for a writer.
    _recordName = _game->info.name;
    _settings = _owner->settings().createView(std::string(kRecordsKey) + "." + _recordName);
    const std::string storedPath = _settings->getString("path", "");
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        // A folder the Game already has wins over the stored one.
        if (_game->installPath.empty())
            _game->installPath = storedPath;
        newUpdater = _game->info.new_updater;
    }
    _dependencies = std::make_shared<GameDependencies>(*this);
    // Needs the folder and the settings view set above. It only marks the check as due; nothing is
    // checked during construction.
    dependenciesDue = isUpToDate();
    // Last: the updater's events find the manager whole.
    if (_owner && _owner->eventsServer())
    {
        _owner->eventsServer()->subscribe(_gameId, this);
        _hearsEvents = true;
    }
}

std::shared_ptr<GameManager> GameManager::create(std::shared_ptr<Game> game, GameOwner* owner)
{
    return common::endedOnOwnThread(std::make_unique<GameManager>(std::move(game), owner), "zelvo-game-end");
}

// The threads run methods of this object, so they are joined before anything they use is let go.
// The events are left next, so that no delivery reaches a manager whose dependency set is gone. A
// stop already begun keeps its own deadline.
GameManager::~GameManager()
{
    if (!terminating)
        beginStop(std::chrono::steady_clock::now() + kStopBound);
    joinThreads();
    leaveEvents();
    _dependencies.reset();
    _owner = nullptr;
}

void GameManager::beginStop(std::chrono::steady_clock::time_point deadline)
{
    // The first stop's deadline holds: a later signal never gives the game more time.
    if (terminating)
        return;
    // Stored before terminating is set: a thread that sees the stop reads its deadline at once and
    // must not find the initial 0.
    stopDeadlineTicks = deadline.time_since_epoch().count();
    terminating = true;
    wakeRunWaits();
}

void GameManager::wakeRunWaits()
{
    // Taken so that a waiter between its look at the state and its wait cannot miss the wake.
    {
        std::lock_guard<std::mutex> lock(_runWaitsMutex);
    }
    _runWaits.notify_all();
}

void GameManager::waitUnlessEnded(std::chrono::milliseconds duration, const std::function<bool()>& ended)
{
    std::unique_lock<std::mutex> lock(_runWaitsMutex);
    // Returns at the end of the duration as well as when ended() holds, so the caller has to look
    // at the state again. ended() is called with _runWaitsMutex held and must not reach
    // wakeRunWaits, which locks the same mutex. That rules out runGoesOn and launchGoesOn as the
    // condition, as both may cancel and wake.
    _runWaits.wait_for(lock, duration, ended);
}

namespace {

// One flag for each thread, so it needs no lock and reads false on a thread that never made a
// mark.
thread_local bool gameThread = false;

} // namespace

GameManager::GameThreadMark::GameThreadMark()
{
    gameThread = true;
}

GameManager::GameThreadMark::~GameThreadMark()
{
    // Set to false rather than to an earlier value, so marks do not nest: the end of an inner one
    // would unmark the thread while the outer one still lives.
    gameThread = false;
}

bool GameManager::onGameThread()
{
    return gameThread;
}

void GameManager::actFor(const common::network::Asker& asker)
{
    std::lock_guard<std::mutex> lock(_askersMutex);
    // Stays until the next actFor replaces it; nextAskers copies it without clearing it.
    _nextAsker = asker;
}

// Fixes the asker and the user together at this moment. The asker is copied under the lock, and
// actingUser is asked once the lock is released.
GameManager::ActAskers GameManager::nextAskers()
{
    common::network::Asker asker;
    {
        std::lock_guard<std::mutex> lock(_askersMutex);
        asker = _nextAsker;
    }
    return ActAskers{asker, common::network::actingUser(asker)};
}

// The argument refers to _run or _launch itself, so the copy has to be made while the lock is
// held, and the caller then works on its own copy.
GameManager::ActAskers GameManager::askersOf(const ActAskers& act)
{
    std::lock_guard<std::mutex> lock(_askersMutex);
    return act;
}

common::network::Asker GameManager::runUser()
{
    return askersOf(_run).user;
}

common::network::Asker GameManager::launchUser()
{
    return askersOf(_launch).user;
}

bool GameManager::askerMayStillAct(const ActAskers& act, const char* what)
{
    // Root's and the service's own acts are not their user's to end: what they do as that user
    // asks that user's standing at each step instead.
    if (!act.asker.uid || *act.asker.uid == 0 || common::network::mayStillAct(act.user))
        return true;
    LOG_WARNING(logger(),
                "the " << what << " is cancelled: user " << *act.asker.uid << " who asked for it may no longer act");
    return false;
}

// More than a question: when the asker may no longer act it cancels the run, with the notice to
// the tray and the pages that a cancel brings. The stop and an earlier cancel are looked at first,
// so a run that is already ending is not cancelled twice.
bool GameManager::runGoesOn()
{
    if (terminating || runCancelled())
        return false;
    if (askerMayStillAct(askersOf(_run), "run"))
        return true;
    cancel();
    return false;
}

bool GameManager::launchGoesOn()
{
    if (launchEnded())
        return false;
    if (askerMayStillAct(askersOf(_launch), "launch"))
        return true;
    // Sets the launch's own mark instead of calling cancel(), which offers the cancel to a run
    // first and would so end the wrong act.
    launchCancelled = true;
    wakeRunWaits();
    return false;
}

// The move leaves the member empty, so of two callers only one gets the thread to wait for. The
// join happens with _threadsMutex free, so another thread can start or take a thread meanwhile.
void GameManager::joinTaken(std::thread& thread)
{
    std::thread taken;
    {
        std::lock_guard<std::mutex> lock(_threadsMutex);
        taken = std::move(thread);
    }
    platform::joinThread(taken, "a game's thread");
}

void GameManager::joinThreads()
{
    joinTaken(updaterThread);
    joinTaken(launcherThread);
}

void GameManager::leaveEvents()
{
    // The exchange lets only the first call unsubscribe; the destructor calls this again after a
    // registry's stop may have done so.
    if (_hearsEvents.exchange(false) && _owner && _owner->eventsServer())
        _owner->eventsServer()->unsubscribe(_gameId, this);
}

std::chrono::steady_clock::time_point GameManager::stopDeadline() const
{
    // Has a meaning only once terminating is set. Before that the ticks are 0, the start of the
    // steady clock's count.
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stopDeadlineTicks.load()));
}

// Returned as a copy made under the lock, because replaceDescriptor may overwrite the whole
// descriptor from another thread. installKey and installPath do the same.
std::string GameManager::gameName()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    return _game->info.name;
}

std::string GameManager::installKey()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    return _game->info.install_key;
}

std::string GameManager::installPath()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    return _game->installPath;
}

void GameManager::storeInstallPath(const std::string& folder)
{
    // Stored outside the lock: a commit may wait for the disk.
    _settings->setInt(kRecordGameIdKey, _gameId);
    // The store comes first and the Game second: if the commit throws, the Game keeps the folder
    // it had.
    _settings->setString("path", folder);
    platform::CheckedMutex::ScopedLock lock(_mutex);
    _game->installPath = folder;
}

data::GameInfo GameManager::descriptor()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    return _game->info;
}

void GameManager::replaceDescriptor(const data::GameInfo& info, bool changed)
{
    bool checksChanged = false;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        // Compared before the assignment below, which overwrites the old checks. With equal checks
        // the components stay and no new check becomes due.
        checksChanged = _game->info.checks != info.checks;
        _game->info = info;
        _game->infoChanged = changed;
        if (!checksChanged)
            return;
        // The components point at checks by position: a changed list needs new components.
        LOG_INFO(logger(), "dependency checks changed; components rebuilt");
        // Built after the new descriptor is in the Game. A check under way holds its own pointer
        // to the old set, which therefore lives until that check ends.
        _dependencies = std::make_shared<GameDependencies>(*this);
    }
    // Judged by the check's caller: whether the game is up to date reads the store, which may
    // wait, and the registry's caller holds the logic's lock.
    dependenciesDueIfUpToDate = true;
}

bool GameManager::configurationChanged()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    return _game->infoChanged;
}

std::string GameManager::osVersion() const
{
    return _owner ? _owner->osVersion() : std::string();
}

int GameManager::persistedStatus()
{
    return _settings->getInt("status", kDefaultPersistedStatus);
}

void GameManager::setPersistedStatus(int value)
{
    _settings->setInt("status", value);
}

void GameManager::setLcStatus(int stage)
{
    {
        // The lock covers the flag and the Game's stage; the commit below runs without it. A game
        // without a light client changes neither the Game nor the store.
        platform::CheckedMutex::ScopedLock lock(_mutex);
        if (!_game->info.has_light_client)
            return;
        _game->lcStage = stage;
    }
    _settings->setInt("lcstatus", stage);
}

void GameManager::showLcStatus(int stage)
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    if (_game->info.has_light_client)
        _game->lcStage = stage;
}

std::int32_t GameManager::liveStatus()
{
    return _game->status;
}

// True when a folder is set, the stored version is at distance 0 from the descriptor's, and the
// persisted status is 0. A game whose record has no status reads 7 and so is not up to date even
// with equal versions. A descriptor with an empty version skips the status test. Without a folder
// the store is not read.
bool GameManager::isUpToDate()
{
    bool installed = false;
    std::string version;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        installed = !_game->installPath.empty();
        version = _game->info.version;
    }
    // The store is read outside the lock: its reads may wait for a writer.
    return installed && Helper::VersionDistance(version, _settings->getString("last_version", "")) == 0
           && (version.empty() || persistedStatus() == 0);
}

bool GameManager::isUpdating()
{
    const int persisted = persistedStatus();
    return (persisted == 1 || persisted == 4) && _game->status != kPaused;
}

bool GameManager::setStatus(std::int32_t status)
{
    // The table is asked and the status moved under one lock, so two threads cannot both pass the
    // check from the same old status.
    platform::CheckedMutex::ScopedLock lock(_mutex);
    if (!Game::checkStatusTransition(_game->status, status))
        return false;
    _game->status = status;
    return true;
}

void GameManager::cancel()
{
    if (!takeWord(kCancelling))
    {
        // A launch has no status the table moves: its thread sees the mark and ends, and its
        // end is what the pages hear. A cancel the table refuses for a run is no launch's.
        const std::int32_t status = liveStatus();
        if (launching && (status == kPlaying || status == kIdle) && !launchCancelled.exchange(true))
        {
            LOG_INFO(logger(), "the launch under way is cancelled");
            wakeRunWaits();
        }
        return;
    }
    // Woken after the status has moved: a waiter that looks at runCancelled() now finds it true.
    // In the other order it could go back to sleep.
    wakeRunWaits();
    // Indexed by eInstallType, so the order must stay install (0), update (1), repair (2).
    static const char* const keys[3] = {"STR_INSTALL_CANCELLED", "STR_UPDATE_CANCELLED", "STR_REPAIR_CANCELLED"};
    sendTrayNotice(keys);
    notifyStatusChanged();
}

// Between a pause or resume and the run's loop settling it (within a poll, or once the run's
// updater starts) the table takes no other word: the page's newer word takes the place of the
// step still to settle, rather than being lost. One decision under the lock, so that the loop
// settling the step meanwhile cannot make the word miss both roads.
bool GameManager::takeWord(std::int32_t word)
{
    std::int32_t step = 0;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        step = _game->status;
        if (Game::checkStatusTransition(step, word))
        {
            _game->status = word;
            return true;
        }
        // A resume that comes while the status is pausing replaces it, as does a cancel. A second
        // pause while pausing is not listed, so unless the table takes it nothing changes and the
        // caller gets false.
        const bool between = (step == kPausing && (word == kCancelling || word == kResuming))
                             || (step == kResuming && (word == kCancelling || word == kPausing));
        if (!between)
            return false;
        _game->status = word;
    }
    LOG_INFO(logger(), "the run's step " << step << " is replaced by " << word);
    return true;
}

bool GameManager::runCancelled() const
{
    return _game->status == kCancelling;
}

void GameManager::pause()
{
    if (takeWord(kPausing))
        notifyStatusChanged();
}

void GameManager::resume()
{
    if (takeWord(kResuming))
        notifyStatusChanged();
}

// keys needs three texts in the order of eInstallType. Name and type are copied under the lock;
// the text is built and sent without it.
void GameManager::sendTrayNotice(const char* const keys[3])
{
    std::string name;
    eInstallType type = Install;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        name = _game->info.displayNameFirst;
        type = installType;
    }
    const std::string body = formatLocalized(keys[type], name);
    const std::string notice =
        common::JsonText().addString("title", localized("STR_ZELVO")).addString("body", body).str();
    if (_owner)
        _owner->sendToTray("trayNotification", notice, true, runUser());
}

void GameManager::notifyStatusChanged()
{
    if (!_owner)
        return;
    // Two threads that change the status (a page's pause, the updater's watcher) each read it
    // and send it; the one that read first could send last and leave the page on a stale status.
    // One sends at a time, again while others asked meanwhile, reading the status each time.
    if (_statusNoticesAsked.fetch_add(1) != 0)
        return;
    // The number of requests the coming notice answers. Say two more threads ask during the first
    // send: the counter is 3, the exchange expecting 1 fails, and one more notice is sent. The
    // exchange expecting 3 then succeeds and sets 0, so two notices serve three requests and the
    // last one reads the newest status.
    int asked = 1;
    try
    {
        for (;;)
        {
            _owner->notifyGameStatus(_gameId);
            if (_statusNoticesAsked.compare_exchange_strong(asked, 0))
                return;
            asked = _statusNoticesAsked.load();
        }
    }
    catch (...)
    {
        // Without this reset every later call would find a count above 0, take it for a sender at
        // work and return, and the pages would hear no status again.
        _statusNoticesAsked = 0;
        throw;
    }
}

bool GameManager::installComponent(const std::string& componentId, std::optional<unsigned> forUser,
                                   std::function<bool()> mayGoOn)
{
    // The user is fixed here, when the installation is asked for, not when the queue reaches it.
    return installComponent(componentId, userNow(forUser), std::move(mayGoOn));
}

bool GameManager::installComponent(const std::string& componentId, const common::network::Asker& forUser,
                                   std::function<bool()> mayGoOn)
{
    ComponentPtr component;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        component = _dependencies->find(componentId);
    }
    // The answer tells only whether the component is known. It is true even when there is no owner
    // or installer to queue it with.
    if (!component)
        return false;
    // Queued without the manager mutex: the installer's broadcast takes it.
    if (_owner)
    {
        if (const std::shared_ptr<ComponentInstaller> installer = _owner->componentInstaller())
            installer->install(component, forUser, std::move(mayGoOn));
    }
    return true;
}

void GameManager::recheckDependencies(const std::string& componentId)
{
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        // An empty identifier stands for the whole set and an unknown one is ignored. A known one
        // still leads to the check of every component, not of that one alone.
        if (!componentId.empty() && !_dependencies->find(componentId))
            return;
    }
    checkDependencies();
    notifyStatusChanged();
}

bool GameManager::checkDependencies()
{
    std::shared_ptr<GameDependencies> dependencies;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        dependencies = _dependencies;
        // Cleared before the check runs, not after it: a descriptor replaced while the check is
        // under way sets its mark again, and that mark must survive.
        dependenciesDue = false;
        dependenciesDueIfUpToDate = false;
    }
    return dependencies->fullCheck();
}

void GameManager::checkDueDependencies()
{
    // The mark is taken whatever the outcome: a game that is not up to date drops it without a
    // check. The store is read only when the mark was set.
    if (dependenciesDueIfUpToDate.exchange(false) && isUpToDate())
        dependenciesDue = true;
    if (dependenciesDue)
        checkDependencies();
}

void GameManager::sendError(int code, const std::string& extra)
{
    if (_owner)
        _owner->sendGameGenericError(code, _gameId, extra);
}

std::optional<Utilities::JudgedProgram> GameManager::optionsProgram(const common::network::Asker& forUser)
{
    std::string name;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        name = _game->info.opt_name;
    }
    if (name.empty())
        return std::nullopt;
    // Refuse: asking for the options program never creates the game's folder. The walk needs only
    // the copied name and runs with the manager mutex released.
    const Utilities::HeldFolder folder = mayUseFolder(Utilities::MissingFolders::Refuse, forUser);
    if (!folder)
    {
        LOG_ERROR(logger(), "The options program of game " << _gameId << " is not started: " << folder.reason());
        return std::nullopt;
    }
    return folder.program(name, logger());
}

std::string GameManager::fillStatus(const std::string& word, bool withAction)
{
    // Read before the lock: the link's thread takes it, and a read of another thread may wait
    // for the store's writer.
    const std::string installedVersion = _settings->getString("last_version", "");
    platform::CheckedMutex::ScopedLock lock(_mutex);
    if (!_game)
        return std::string();
    // Building the report has an effect: an error that came from a missing dependency is forgotten
    // once all of them are satisfied, so this report and later ones leave out "last_ec". Other
    // errors stay.
    if ((_lastError == error::DependencyNeeded || _lastError == error::ComponentInstallFailed)
        && _dependencies->allSatisfied())
        _lastError = 0;
    const data::GameInfo& info = _game->info;

    common::JsonText details;
    // The total found by a run counts once it is known; while it is 0 the descriptor's size stands
    // in.
    details.addInt64("size", _game->totalSize != 0 ? _game->totalSize : info.size)
        .addInt64("downloaded", _game->downloaded)
        .addString("progress", percent(_game->progress));
    if (!info.stage_sizes.empty())
        details.addArray("stageSizes", joinSizes(info.stage_sizes));
    if (!_dependencies->allSatisfied())
        details.addArray("dependencies", _dependencies->describe());

    common::JsonText game;
    game.addInt("serviceId", info.id).addString("status", word);
    if (withAction)
        game.addString("action", _game->operation);
    if (_lastError != 0)
        game.addInt("last_ec", _lastError);
    game.addString("currentVersion", installedVersion).addString("newVersion", info.version);
    if (info.has_light_client)
        game.addInt("readyStage", _game->lcStage);
    if (_game->launchState.isLaunching())
        game.addString("earlyLaunch", _game->launchState.word);
    game.addString("environment", _owner ? _owner->environment() : std::string("live"))
        .addString("configurable", info.opt_name.empty() ? "false" : "true")
        .addRaw("info", details.str());
    return common::JsonText().addArray("services", game.str()).str();
}

// Takes the mutex itself, though fillProgress calls it with the mutex held. The mutex is
// recursive, which lets both parts come from one snapshot.
std::string GameManager::buildProgressInfo()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    const data::GameInfo& info = _game->info;
    common::JsonText progress;
    progress.addString("progress", percent(_game->progress))
        .addBool("checking", _game->progressState.active == 0)
        .addString("speed", percent(_game->speed))
        .addInt64("size", _game->totalSize != 0 ? _game->totalSize : info.size)
        .addInt64("downloaded", _game->downloaded);
    if (info.has_light_client && !info.stage_sizes.empty())
        progress.addArray("stageSizes", joinSizes(info.stage_sizes));
    const std::string& item = _game->progressState.text;
    std::string fileName;
    // The item is read with Windows separators whatever the host, so "data\maps\a.pak" gives
    // "a.pak". An empty item leaves the name empty.
    if (!item.empty())
        fileName = Poco::Path(item, Poco::Path::PATH_WINDOWS).getFileName();
    progress.addString("fileName", fileName)
        .addRaw(
            "fileProgress",
            common::JsonText().addInt64("size", _game->fileSize).addInt64("downloaded", _game->fileDownloaded).str());
    // Narrower than in fillStatus: missing dependencies are listed only for a light client that
    // has reached a stage above 0.
    if (info.has_light_client && _game->lcStage > 0 && !_dependencies->allSatisfied())
        progress.addArray("dependencies", _dependencies->describe());
    return progress.str();
}

std::string GameManager::fillProgress()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    const data::GameInfo& info = _game->info;
    common::JsonText game;
    game.addInt("serviceId", info.id).addString("status", "progress").addString("action", _game->operation);
    if (info.has_light_client)
        game.addInt("readyStage", _game->lcStage);
    game.addRaw("info", buildProgressInfo());
    if (_game->launchState.isLaunching())
        game.addString("earlyLaunch", _game->launchState.word);
    return common::JsonText().addArray("services", game.str()).str();
}

std::string GameManager::fillTrayStatus()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    const data::GameInfo& info = _game->info;
    const std::string url = _owner ? _owner->partnersData().trackingUrl(info.game_url) : info.game_url;
    return common::JsonText()
        .addString("game_id", std::to_string(info.id))
        .addString("game_url", url)
        .addString("text", "\xE2\x86\x93 " + info.displayNameFirst + " (" + percent(_game->progress) + "%)")
        .str();
}

// Only "installed" carries the game's address and no percentage. "canceled" and "cancelling" share
// one text, and a word not handled here gives an empty text instead of an entry.
std::string GameManager::fillTrayIconStatus(const std::string& word)
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    const data::GameInfo& info = _game->info;
    common::JsonText entry;
    entry.addString("game_id", std::to_string(info.id));
    const std::string progress = " (" + percent(_game->progress) + "%)";
    if (word == "paused")
        entry.addString("text", "\xC7\x81 " + info.displayNameFirst + progress);
    else if (word == "installed")
        entry.addString("game_url", _owner ? _owner->partnersData().trackingUrl(info.game_url) : info.game_url)
            .addString("text", info.displayNameFirst);
    else if (word == "canceled" || word == "cancelling")
        entry.addString("text", "x  " + info.displayNameFirst + progress);
    else
        return std::string();
    return entry.str();
}

std::string GameManager::getUpdaterLogFile()
{
    // An empty path means that no log is wanted: logging is off unless "config.log" turns it on.
    if (!_owner || !_owner->settings().getBool("config.log", false))
        return std::string();
    const std::string name = "\\updater_" + Poco::DateTimeFormatter::format(Poco::DateTime(), "%Y_%m_%d_%H_%M_%S.log");
    // Named before anything is created, so a folder that cannot be made still leaves a path
    // to pass on.
    std::string path = common::getTempDir() + common::getLogSubdirectory(common::Service) + name;
    try
    {
        // If this throws, the path below the temporary folder stays in place. If only the creation
        // below fails, the path in the log folder is returned although the file is not there.
        path = common::getLogDirectory(common::Service) + name;
        makeLogFile(path);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), "service::GameManager::getUpdaterLogFile" << e.displayText());
    }
    return path;
}

std::string GameManager::launcherCheckerDirectory(const Game& game)
{
    return Helper::LauncherCheckerDirectory(game.installPath, game.info.ln_chk_name);
}

void GameManager::registerUninstallEntry()
{
    UninstallEntry::Input input;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        input.info = _game->info;
        input.installPath = _game->installPath;
        input.createShortcut = _game->createShortcut;
    }
    input.serviceFolder = _serviceFolder;
    if (input.serviceFolder.empty())
    {
        input.serviceFolder = Utilities::getModuleDirectory();
        // The folder is kept without its closing separator, like one given to setServiceFolder
        // without it: "C:\zelvo\" becomes "C:\zelvo".
        if (!input.serviceFolder.empty() && input.serviceFolder.back() == '\\')
            input.serviceFolder.pop_back();
    }
    input.iconsUrl = _owner ? _owner->iconsUrl() : std::string();
    if (!input.info.uninstallExe.empty())
        input.programFilesFolder = common::getProgramFilesDir();
    input.forUser = runUser();
    // Each commit may wait for the store: the run, and its asker, are asked again before each.
    input.mayGoOn = [this] { return runGoesOn(); };
    // Takes the input over, so every field has to be filled before this line.
    const UninstallEntry entry(std::move(input), logger());
    // The fetch may take long: no lock of the manager is held over it.
    // The game's stop or the run's cancel cuts it.
    const auto ended = [this] { return terminating || runCancelled(); };
    // A fetch given to setIconFetch is used as it is; only the downloader's own fetch gets the
    // condition that cuts it.
    entry.downloadIcon(*_settings, _iconFetch ? _iconFetch : downloaderIconFetch(ended));
    // Asked again because the fetch may have taken long: nothing is written for a run that ended
    // meanwhile.
    if (!runGoesOn())
        return;
    // A false answer is only logged and the run goes on. Exceptions are not caught here and reach
    // the run.
    if (!entry.write())
        LOG_INFO(logger(), "no uninstaller beside the service; no uninstall entry written");
}

void GameManager::startStats()
{
    // The series is read and stored on a copy, outside the lock: a read may wait for the store's
    // writer, a commit for the disk.
    Game series;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        series.info.version = _game->info.version;
    }
    if (series.info.version.empty())
        return;
    // Works on the local copy, which holds just the version; an empty version has already
    // returned, so no series is started for it.
    startInstallStats(series, *_settings, Utilities::nowSeconds());
    platform::CheckedMutex::ScopedLock lock(_mutex);
    // The reset has to come before the copy, or it would wipe the series just taken over.
    _game->resetStats();
    copySeries(series, *_game);
}

void GameManager::saveStats()
{
    Game series;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        series.info.version = _game->info.version;
        // The first argument is the source and the second the target: here from the Game into the
        // copy, in startStats the other way round.
        copySeries(*_game, series);
    }
    saveInstallStats(series, *_settings);
}

void GameManager::sendStats()
{
    if (!_owner)
        return;
    const std::string installDate = _owner->installationDate();
    const std::string zGuid = _owner->installationGuid();
    Game series;
    std::string record;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        // Locks the mutex a second time, which the recursive mutex allows. Record and series are
        // thus taken at the same moment, and no progress event can fall between what is sent and
        // what is stored.
        record = buildFactStat(zGuid, installDate);
        series.info.version = _game->info.version;
        copySeries(*_game, series);
    }
    // An empty record ends it here, so the series is not stored either.
    if (record.empty())
        return;
    _owner->sendToPages("sendStat", record);
    saveInstallStats(series, *_settings);
}

std::string GameManager::buildFactStat(const std::string& zGuid, const std::string& installDate)
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    // The namespace has to be named: inside the class the plain name finds this method and hides
    // the free function that builds the text.
    return service::buildFactStat(*_game, zGuid, installDate, Utilities::nowSeconds());
}

std::string GameManager::buildProblemStat(const std::string& zGuid, const std::string& installDate,
                                          const std::string& first, const std::string& second)
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    return service::buildProblemStat(*_game, zGuid, installDate, first, second, Utilities::nowSeconds());
}

// The owner's date and identifier are read first and the record is sent last, both without the
// mutex, which only buildProblemStat takes while it reads the Game.
void GameManager::reportProblem(const std::string& code, const std::string& message)
{
    if (!_owner)
        return;
    const std::string installDate = _owner->installationDate();
    const std::string zGuid = _owner->installationGuid();
    const std::string record = buildProblemStat(zGuid, installDate, code, message);
    if (!record.empty())
        _owner->sendToPages("sendStat", record);
}

} // namespace service
