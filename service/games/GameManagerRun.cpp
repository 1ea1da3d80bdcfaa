// The install / update / repair road of a game manager: preparing a run on the network thread,
// the updater thread's body, and the end of every run.
#include "service/games/GameManager.h"

#include "common/ExceptionText.h"
#include "common/JsonText.h"
#include "common/Log.h"
#include "common/ScopedTrace.h"
#include "common/TextConversion.h"
#include "common/network/LinkUsers.h"
#include "platform/PageThread.h"
#include "service/games/Component.h"
#include "service/games/ComponentInstaller.h"
#include "service/games/ErrorCode.h"
#include "service/games/FolderGuards.h"
#include "service/games/GameOwner.h"
#include "service/games/InstallPath.h"
#include "service/settings/Settings.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <json/json.h>

#include <stdexcept>
#include <unistd.h>

namespace service {

namespace {

const char* const kStartedNotices[3] = {"STR_INSTALL_STARTED", "STR_UPDATE_STARTED", "STR_REPAIR_STARTED"};
const char* const kFinishedNotices[3] = {"STR_INSTALL_FINISHED", "STR_UPDATE_FINISHED", "STR_REPAIR_FINISHED"};
const char* const kFinishedEvents[3] = {"installation-finished", "update-finished", "repair-finished"};

// Persisted status values.
constexpr int kInstalled = 0;
constexpr int kUpdateRunning = 1;
constexpr int kUpdatePending = 2;
constexpr int kUpdateFailed = 3;
constexpr int kFullRunning = 4;
constexpr int kFullPending = 5;
constexpr int kFullFailed = 6;

} // namespace

void GameManager::prepareInstall(const std::string& folder, bool full, bool createShortcut)
{
    // The store is read and written outside the lock: a commit may wait for the disk, and the
    // link's thread takes the lock to answer pages.
    const StoredRecord record = storedRecord();
    storeInstallPath(folder);
    platform::CheckedMutex::ScopedLock lock(_mutex);
    recordBeforeRun = record;
    _game->fullUpdate = full;
    _game->createShortcut = createShortcut;
    _game->operation = "install";
}

bool GameManager::install()
{
    return startUpdaterThread(Install, installPath());
}

void GameManager::prepareUpdate(bool full, bool repair)
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    _game->fullUpdate = full || repair;
    _game->operation = repair ? "repair" : "update";
}

void GameManager::storeUpdatePending()
{
    bool full = false;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        full = _game->fullUpdate;
    }
    setPersistedStatus(full ? kFullPending : kUpdatePending);
    setLcStatus(0);
}

bool GameManager::update(bool repair)
{
    if (!checkInstallPath())
    {
        setStatus(kIdle);
        return false;
    }
    // A page may have moved the game to a folder that does not exist yet; the updater runs as
    // the run's user and must be able to write there, as after an install request.
    const Utilities::HeldFolder held = mayUseFolder(Utilities::MissingFolders::Make, nextAskers().user);
    if (!held)
    {
        // Idle before the pages hear the refusal: a request that follows it is taken.
        setStatus(kIdle);
        sendError(error::InvalidPath, std::string());
        return false;
    }
    return startUpdaterThread(repair ? Repair : Update, held.windowsPath());
}

bool GameManager::anotherUpdaterWorksIn(const std::string& folder)
{
    if (!updaterWorksIn(folder))
        return false;
    LOG_WARNING(logger(), "Another updater works in the folder '" << folder << "'; no run is started");
    sendError(error::StatusForbids, std::string());
    settleIdle(true);
    return true;
}

GameManager::StoredRecord GameManager::storedRecord()
{
    std::string installPath;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        installPath = _game->installPath;
    }
    // A value not stored is put back as what reading it then gives.
    return StoredRecord{installPath, _settings->getString("path", ""),
                        _settings->getString("status", std::to_string(kDefaultPersistedStatus)),
                        _settings->getString("lcstatus", "0")};
}

void GameManager::putBack(const StoredRecord& record)
{
    bool lightClient = false;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        _game->installPath = record.installPath;
        lightClient = _game->info.has_light_client;
    }
    // Stored outside the lock: a commit may wait for the disk.
    _settings->setString("path", record.path);
    _settings->setString("status", record.status);
    if (!lightClient)
        return;
    _settings->setString("lcstatus", record.lcStatus);
    int stage = 0;
    try
    {
        stage = _settings->getInt("lcstatus", 0);
    }
    catch (const Poco::Exception&)
    {
        stage = 0;
    }
    platform::CheckedMutex::ScopedLock lock(_mutex);
    _game->lcStage = stage;
}

bool GameManager::checkInstallPath()
{
    const std::string path = installPath();
    std::wstring normal;
    bool valid = false;
    try
    {
        valid = Helper::NormalizeInstallPath(common::toWide(path), normal);
    }
    catch (const std::exception& e)
    {
        // A folder text that is not even UTF-8 is no install folder.
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    if (!valid)
    {
        sendError(error::InvalidPath, std::string());
        return false;
    }
    platform::CheckedMutex::ScopedLock lock(_mutex);
    _game->installPath = common::toUtf8(normal);
    return true;
}

bool GameManager::startUpdaterThread(eInstallType type, const std::string& folder)
{
    // One run at a time: the caller waits for the previous one to end.
    joinTaken(updaterThread);
    // An install stored its folder when it was prepared; an update keeps what is stored now.
    if (type != Install)
        recordBeforeRun = storedRecord();
    // An updater this service did not start (one left running by a service that was killed)
    // still works in the folder: a second one there would spoil both runs.
    if (anotherUpdaterWorksIn(folder))
    {
        putBack(recordBeforeRun);
        return false;
    }
    // Only a run that starts changes the record: a refused one leaves it as it was. The run
    // works in the folder as walked, and the record keeps its host spelling from now on.
    if (folder != installPath())
        storeInstallPath(folder);
    if (type != Install)
        storeUpdatePending();
    runStarted = false;
    // A game told to stop starts no run that its stop would not wait for: its registry ended
    // (a restart, the stop), which is no fault.
    if (terminating)
    {
        _runWork.finish();
        LOG_INFO(logger(), "The run is not started: the game is stopping");
        putBack(recordBeforeRun);
        settleIdle(true);
        return false;
    }
    try
    {
        const ActAskers run = nextAskers();
        platform::CheckedMutex::ScopedLock lock(_mutex);
        installType = type;
        {
            std::lock_guard<std::mutex> askersLock(_askersMutex);
            _run = run;
        }
        _runWork.start();
        std::lock_guard<std::mutex> threadsLock(_threadsMutex);
        updaterThread = std::thread(&GameManager::updaterThreadEntry, this, type);
        return true;
    }
    catch (const std::exception& e)
    {
        _runWork.finish();
        LOG_ERROR(logger(), "exception: " << e.what());
        putBack(recordBeforeRun);
        settleIdle(true);
        return false;
    }
}

void GameManager::updaterThreadEntry(eInstallType type)
{
    platform::nameThread("zelvo-game-run");
    const GameThreadMark mark;
    // What the run tells every page goes to the pages that hear its asker.
    const common::network::ActScope act(this, askersOf(_run).asker);
    try
    {
        const ScopedTrace trace(logger(), "service::GameManager::updaterThreadEntry, threadId = "
                                              + std::to_string(static_cast<long>(::gettid())));
        bool started = false;
        try
        {
            started = beginRun();
        }
        catch (...)
        {
            recordRunFailure("The update could not be started: " + common::currentExceptionText());
        }
        if (started)
        {
            try
            {
                if (newUpdater)
                    runUpdaterProcess();
                else
                    runUpdaterModule();
            }
            catch (...)
            {
                recordRunFailure("Update failed: " + common::currentExceptionText());
            }
        }
        finishUpdate(type);
    }
    catch (...)
    {
        // Nothing may leave the thread: the game must not stay "updating" either.
        LOG_ERROR(logger(), "exception: " << common::currentExceptionText());
        settleIdle(true);
    }
    _runWork.finish();
}

bool GameManager::beginRun()
{
    FastMutex::ScopedLock gameLock(*_game);
    clearRunState();
    const int previous = persistedStatus();
    bool full = false;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        previousStatus = previous;
        full = _game->fullUpdate;
    }
    setPersistedStatus(full ? kFullRunning : kUpdateRunning);
    setLcStatus(0);
    startStats();
    sendTrayNotice(kStartedNotices);
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        _game->progressState.active = 0;
    }
    notifyStatusChanged();
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        _game->totalSizeKB = 0;
    }
    try
    {
        registerUninstallEntry();
    }
    catch (...)
    {
        throw std::runtime_error("the uninstall entry could not be written: " + common::currentExceptionText());
    }
    if (endedBeforeUpdater())
        return false;
    platform::CheckedMutex::ScopedLock lock(_mutex);
    newUpdater = _game->info.new_updater;
    return true;
}

bool GameManager::endedBeforeUpdater()
{
    // An asker that may no longer act cancels the run here, as its page's cancel would.
    runGoesOn();
    if (terminating)
    {
        LOG_INFO(logger(), "the run ends with the game's stop before its updater started");
        return true;
    }
    if (!runCancelled())
        return false;
    LOG_INFO(logger(), "the run is cancelled before its updater started");
    // As a cancelled updater's run ends: stopped, nothing of the game changed.
    if (setStatus(kCanceled))
    {
        stopRequested = true;
        paused = true;
        notifyStatusChanged();
    }
    return true;
}

void GameManager::recordRunFailure(const std::string& description)
{
    LOG_ERROR(logger(), description);
    platform::CheckedMutex::ScopedLock lock(_mutex);
    if (errorCode != 0)
        return;
    errorCode = kUpdateFailedCode;
    errorDescription = description;
}

void GameManager::finishUpdate(eInstallType type)
{
    FastMutex::ScopedLock gameLock(*_game);
    // The run has come to its end; a stop before this tells its page itself.
    _runWork.endByItself();
    if (terminating)
        LOG_INFO(logger(), "termination requested while updating.");
    bool settled = false;
    try
    {
        settled = judgeRun(type);
    }
    catch (...)
    {
        // The run's end could not be recorded (its settings could not be written): the pages
        // still hear that it failed, and why.
        const std::string text = common::currentExceptionText();
        LOG_ERROR(logger(), "exception: " << text);
        recordRunFailure("The run's end could not be recorded: " + text);
        sendRunFailure(runOutcome());
    }
    if (settled)
        return;
    const RunOutcome outcome = runOutcome();
    settleIdle(outcome.stopRequested || outcome.paused
               || (outcome.errorCode == 0 && !outcome.sizeError && !terminating));
}

bool GameManager::judgeRun(eInstallType type)
{
    const RunOutcome outcome = runOutcome();
    std::string drive;
    std::string version;
    std::string name;
    std::size_t stageCount = 0;
    bool full = false;
    bool sameFolder = false;
    int previous = kDefaultPersistedStatus;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        drive = _game->installPath.substr(0, 2);
        version = _game->info.version;
        name = _game->info.name;
        stageCount = _game->info.stage_sizes.size();
        full = _game->fullUpdate;
        sameFolder = _game->installPath == recordBeforeRun.installPath;
        previous = previousStatus;
    }

    // A run cut short by the service's own end may have replaced part of an installed game: it
    // stays pending, so that after a restart the game asks for an update, never looks installed.
    // An installed game stays so only in the folder it was installed in: a run into another one
    // left that one without the game.
    const bool keepInstalled = previous == kInstalled && !terminating && sameFolder;
    // A run whose updater or update module never ran changed nothing of the game.
    const bool ran = runStarted;
    if (!ran)
        putBack(recordBeforeRun);
    if (outcome.stopRequested)
    {
        if (ran)
            setPersistedStatus(keepInstalled ? kInstalled : full ? kFullPending : kUpdatePending);
        return false;
    }
    if (outcome.sizeError)
    {
        // Only the service's own check stops a run before it writes; an updater that ran out of
        // room had already changed the folder.
        if (ran)
            setPersistedStatus(keepInstalled && !spaceRanOut ? kInstalled : full ? kFullFailed : kUpdateFailed);
        Json::Value extra(Json::objectValue);
        extra["Disk"] = drive;
        extra["NeedMB"] = std::to_string(outcome.neededSpace);
        // Idle before the pages hear the failure: a request that follows it is taken.
        settleIdle(false);
        sendError(error::NotEnoughSpace, common::toJsonString(extra));
        reportProblem(std::to_string(error::NotEnoughSpace), "There is not enough space on drive " + drive);
        return true;
    }
    if (outcome.errorCode != 0 && terminating)
    {
        // Ended by the game's stop (the games' restart or the service's end), not a failure of
        // the run: the stop tells the pages why.
        LOG_INFO(logger(), "The run ended with the game's stop (code " << outcome.errorCode << ")");
        if (ran)
            setPersistedStatus(full ? kFullPending : kUpdatePending);
        return false;
    }
    if (outcome.errorCode != 0)
    {
        LOG_ERROR(logger(), "update failed, code: " << outcome.errorCode << ", desc: " << outcome.errorDescription);
        if (ran)
            setPersistedStatus(full ? kFullFailed : kUpdateFailed);
        settleIdle(false);
        sendRunFailure(outcome);
        reportProblem(std::to_string(outcome.errorCode), outcome.errorStack);
        return true;
    }
    if (!ran)
        return false;

    setPersistedStatus(kInstalled);
    setLcStatus(static_cast<int>(stageCount));
    if (!version.empty())
        _settings->setString("last_version", version);
    if (_owner)
    {
        _owner->addTrackingEvent(kFinishedEvents[type], name, _gameId);
        _owner->sendGameStatus(_gameId, "finished", true);
    }
    sendTrayNotice(kFinishedNotices);
    _lastError = 0;
    queueAutomaticComponents();
    return false;
}

void GameManager::sendRunFailure(const RunOutcome& outcome)
{
    sendError(error::UpdateFailed, common::JsonText()
                                       .addString("Internal code", std::to_string(outcome.errorCode))
                                       .addString("Stack", outcome.errorStack)
                                       .addString("Description", outcome.errorDescription)
                                       .str());
}

void GameManager::settleIdle(bool notify)
{
    try
    {
        setStatus(kIdle);
        if (notify)
            notifyStatusChanged();
    }
    catch (...)
    {
        LOG_ERROR(logger(), "exception: " << common::currentExceptionText());
    }
}

void GameManager::queueAutomaticComponents()
{
    checkDependencies();
    std::vector<ComponentPtr> components;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        components = _dependencies->components();
    }
    // Queued without the manager mutex: the installer's worker takes it after its own lock. Its
    // installers start only as the user the run is for, and only while that user may act as
    // when the run was asked (a run cut by a switch never comes here).
    const std::shared_ptr<ComponentInstaller> installer = _owner ? _owner->componentInstaller() : nullptr;
    if (!installer)
        return;
    const common::network::Asker user = runUser();
    for (const ComponentPtr& component : components)
    {
        if (component->isApplicable() && component->state() != Component::Installed && component->isAutoInstall())
            installer->install(component, user, [user] { return common::network::mayStillAct(user); });
    }
}

} // namespace service
