// The game manager's side of the updater's events link: events in, commands out, and the disk
// check that both the events and the run's end use.
#include "service/games/GameManager.h"

#include "common/JsonText.h"
#include "common/Localization.h"
#include "common/Log.h"
#include "common/network/EventsServer.h"
#include "platform/FileFacts.h"
#include "platform/Paths.h"
#include "service/games/Component.h"
#include "service/games/ComponentInstaller.h"
#include "service/games/DiskSpace.h"
#include "service/games/GameOwner.h"
#include "service/games/UpdaterProgress.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <json/json.h>

namespace service {

namespace {

// Turns an updater's JSON events into the state of one game's run. onMessage sorts each event by
// name to a handler, which copies its figures into the game and run fields under _mutex and raises
// flags such as sizeError and stopRequested. An exit event or a lost link wakes the run's waits,
// runOutcome hands over the result, and clearRunState resets the fields that the next run would
// otherwise inherit. The mutex is released before checkDiskSpace, runOutcome or sendTrayNotice is
// called, since they lock it themselves.
bool folderExists(const std::string& windowsPath)
{
    try
    {
        return platform::isFolder(platform::hostPath(windowsPath));
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// The folder itself, or its nearest existing parent (the drive's root at last).
std::string nearestExistingFolder(std::string path)
{
    while (!path.empty() && !folderExists(path))
    {
        const std::size_t cut = path.find_last_of("\\/");
        // Stops the climb at the root, whose separator sits at index 2. "C:\Games\Foo" is cut at 8
        // to "C:\Games", then the next cut is 2, below 3, so the first three characters, "C:\",
        // are returned even if that root does not exist.
        if (cut == std::string::npos || cut < 3)
            return path.size() > 3 ? path.substr(0, 3) : path;
        path.erase(cut);
    }
    return path;
}

} // namespace

void GameManager::onConnected()
{
    // Stays true after a disconnect; only clearRunState lowers it here.
    updaterLinkSeen = true;
    LOG_INFO(logger(), "Updater [" << _gameId << ", " << gameName() << "] is CONNECTED");
}

void GameManager::onDisconnected()
{
    LOG_INFO(logger(), "Updater [" << _gameId << ", " << gameName() << "] is DISCONNECTED");
    // A lost link sets no flag of its own, so a woken wait can tell it from a reported exit by
    // exitEventSeen.
    wakeRunWaits();
}

void GameManager::onMessage(const std::string& text)
{
    // The run's updater tells of the run: its news goes to the pages that hear the run's asker.
    const common::network::ActScope act(this, askersOf(_run).asker);
    try
    {
        // Text that does not parse is dropped without a log line from here, while valid JSON that
        // is not an object is logged. The object check must come before get(), which needs an
        // object or null.
        Json::Value event;
        if (!common::parseJson(text, event))
            return;
        if (!event.isObject())
        {
            LOG_ERROR(logger(), "Invalid JSON received: " << text);
            return;
        }
        const std::string name = event.get("name", "").asString();
        if (name != "progress")
            LOG_INFO(logger(), "EVENT: " << text);
        if (name == "progress")
            onUpdaterProgress(event);
        else if (name == "error")
            onUpdaterError(event);
        else if (name == "exit")
            onUpdaterExit(event);
        else
            LOG_INFO(logger(), "ignoring: " << name);
    }
    catch (const std::exception& e)
    {
        // A field of the wrong type makes the JSON conversions throw. Catching it here costs that
        // one event and keeps the exception from reaching the caller.
        LOG_ERROR(logger(), "exception: " << e.what());
    }
}

void GameManager::onUpdaterProgress(const Json::Value& event)
{
    UpdaterProgress progress;
    progress.reset(true);
    progress.read(event);

    // This event carries the volumes the run starts from and ends with, not download progress, so
    // it returns before the progress fields are touched.
    if (progress.type == "CalculationFinished")
    {
        bool full = false;
        {
            platform::CheckedMutex::ScopedLock lock(_mutex);
            _game->finalOccupiedVolume = progress.totl_vol;
            _game->currentOccupiedVolume = progress.proc_vol;
            full = _game->fullUpdate;
        }
        LOG_INFO(logger(), "Calculation finished - currentOccupiedVolume: " << formatByteSize(progress.proc_vol)
                                                                            << ", finalOccupiedVolume: "
                                                                            << formatByteSize(progress.totl_vol));
        if (full)
        {
            bool tooSmall = false;
            std::uint64_t needed = 0;
            // What is already occupied is passed as downloaded, so only the growth has to fit on
            // the disk.
            checkDiskSpace(static_cast<std::uint64_t>(progress.proc_vol), static_cast<std::uint64_t>(progress.totl_vol),
                           tooSmall, needed);
            {
                platform::CheckedMutex::ScopedLock lock(_mutex);
                neededSpace = needed;
            }
            // The check only ever sets the size error: one the updater reported stays.
            if (tooSmall)
            {
                // Raised before the stop is sent, because the updater may answer with an
                // "Interrupted" error, and onUpdaterError counts that as a requested stop unless
                // sizeError is already set.
                sizeError = true;
                sendToUpdater(common::network::makeStopMessage());
            }
        }
        return;
    }

    bool laterStage = false;
    bool hasLightClient = false;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        Game& game = *_game;
        game.progressState.active = progress.type != "Prepare";
        game.progressState.text = progress.item;
        game.speed = static_cast<float>(progress.speed);
        game.progress = static_cast<float>(progress.percent);
        game.fileSize = progress.ci_tot_vol;
        game.fileDownloaded = progress.ci_proc_vol;
        game.totalSize = progress.totl_vol;
        game.downloaded = progress.proc_vol;
        // The list is rebuilt from each event, so stages missing from the newest one do not
        // linger.
        game.stages.clear();
        for (const UpdaterProgress::Stage& stage : progress.stages)
            game.stages.push_back(Game::Stage{stage.stageSize, stage.updateSize, stage.updateDownloaded});
        game.statPercent = progress.percent;
        game.statDownloadTime = 0;
        game.statTotalSize = game.statAttemptSize = progress.totl_vol;
        game.statTotalDownloaded = game.statAttemptDownloaded = progress.proc_vol;
        // True when the updater is past its first stage and the game does not show it yet. Stage 2
        // with lcStage 0 gives true and leads to setLcStatus(1); once lcStage is 1, further stage
        // 2 events give false.
        laterStage = progress.stage > 1 && game.lcStage != static_cast<std::int32_t>(progress.stage - 1);
        hasLightClient = game.info.has_light_client;
    }

    if (laterStage)
    {
        setLcStatus(static_cast<int>(progress.stage - 1));
        // exchange lets just the first caller through until the flag is cleared. It comes first in
        // the test, so the flag is used up even for a game without a light client.
        if (!lightClientNotified.exchange(true) && hasLightClient)
            sendTrayNotice("STR_LITE_CLIENT_READY");
        if (!dependenciesQueued.exchange(true))
            queueAutomaticComponents();
    }

    // While paused, the figures above are still stored, but not sent on.
    if (!paused && _owner)
        _owner->sendGameProgress(_gameId);
}

void GameManager::onUpdaterError(const Json::Value& event)
{
    const int code = event.get("code", 20).asInt();
    const std::string type = event.get("type", "").asString();
    const std::string description = event.get("desc", "").asString();
    std::uint64_t downloaded = 0;
    std::uint64_t finalSize = 0;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        // The error is recorded even when the type is empty; such an event just leaves the flags
        // below alone.
        errorStack.clear();
        errorDescription = description;
        errorCode = code;
        downloaded = static_cast<std::uint64_t>(_game->downloaded);
        // Before any progress has given a total, the size from the game's info stands in.
        finalSize = static_cast<std::uint64_t>(_game->totalSize != 0 ? _game->totalSize : _game->info.size);
    }
    if (type.empty())
        return;
    if (code == 112)
    {
        // The updater found the disk too small: the error stands whatever the check finds.
        sizeError = true;
        // Set only on the updater's own report; the check after the calculation raises sizeError
        // alone.
        spaceRanOut = true;
        bool tooSmall = true;
        std::uint64_t needed = 0;
        checkDiskSpace(downloaded, finalSize, tooSmall, needed);
        platform::CheckedMutex::ScopedLock lock(_mutex);
        neededSpace = needed;
    }
    else if (type.find("Interrupted") != std::string::npos && !sizeError)
    {
        // An interruption that answers our own stop for a too small disk stays a size error.
        stopRequested = true;
    }
}

void GameManager::onUpdaterExit(const Json::Value& event)
{
    const int code = event.get("code", 0).asInt();
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        exitCode = code;
    }
    // Lets components be queued again if a later stage is reported after this exit.
    dependenciesQueued = false;
    // The exit code and this flag are set before the wake, so a woken wait finds both in place.
    exitEventSeen = true;
    wakeRunWaits();
}

void GameManager::sendToUpdater(const std::string& text)
{
    // With no owner or no events server the command is dropped, and nothing is logged.
    common::network::EventsServer* server = _owner ? _owner->eventsServer() : nullptr;
    if (!server)
        return;
    LOG_INFO(logger(), "to UPD: " << text);
    server->send(_gameId, text);
}

// sizeErrorOut is only ever raised, so the caller must initialise it. neededOut is always written,
// in MiB, and is 0 when the rest fits.
void GameManager::checkDiskSpace(std::uint64_t downloaded, std::uint64_t total, bool& sizeErrorOut,
                                 std::uint64_t& neededOut)
{
    std::string folder;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        _game->totalSizeKB = static_cast<std::uint32_t>(total >> 10);
        folder = _game->installPath;
    }
    neededOut = 0;
    // A run that ends smaller than what is there needs nothing more.
    const std::uint64_t missing = total > downloaded ? total - downloaded : 0;
    double capacityKiB = 0;
    double freeKiB = 0;
    // The install folder may not exist yet, so its nearest existing parent is measured. If the
    // space cannot be read, the run counts as not fitting and the whole total is reported as
    // needed.
    if (!Helper::GetDiskSpaceInfo(nearestExistingFolder(folder), capacityKiB, freeKiB))
    {
        sizeErrorOut = true;
        neededOut = total >> 20;
        return;
    }
    const std::uint64_t capacity = static_cast<std::uint64_t>(capacityKiB) * 1024;
    const std::uint64_t freeBytes = static_cast<std::uint64_t>(freeKiB) * 1024;
    // An exact fit passes. With a total of 10 GiB, 4 GiB present and 5 GiB free, 6 GiB are
    // missing, so the error is raised and needed ends as 6144.
    if (missing > freeBytes)
    {
        sizeErrorOut = true;
        neededOut = missing;
        LOG_ERROR(logger(), "Detected sizeError. disc capacity: "
                                << formatByteSize(static_cast<std::int64_t>(capacity))
                                << ", free space: " << formatByteSize(static_cast<std::int64_t>(freeBytes))
                                << ", game total: " << formatByteSize(static_cast<std::int64_t>(total))
                                << ", downloaded: " << formatByteSize(static_cast<std::int64_t>(downloaded))
                                << ", needed: " << formatByteSize(static_cast<std::int64_t>(missing)));
    }
    // Bytes become whole MiB, rounded down; the early return above has already done its own shift.
    neededOut >>= 20;
}

// Returns copies, so the caller can read the outcome without holding the mutex. spaceRanOut is not
// part of it.
GameManager::RunOutcome GameManager::runOutcome()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    RunOutcome outcome;
    outcome.errorCode = errorCode;
    outcome.errorDescription = errorDescription;
    outcome.errorStack = errorStack;
    outcome.exitCode = exitCode;
    outcome.neededSpace = neededSpace;
    outcome.stopRequested = stopRequested;
    outcome.paused = paused;
    outcome.sizeError = sizeError;
    return outcome;
}

// Must come between runs: a leftover sizeError would hide a requested stop, and a leftover
// lightClientNotified would suppress the tray notice. The game's own progress figures are left as
// they are.
void GameManager::clearRunState()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    errorCode = 0;
    errorDescription.clear();
    errorStack.clear();
    exitCode = 0;
    neededSpace = 0;
    stopRequested = false;
    paused = false;
    sizeError = false;
    spaceRanOut = false;
    dependenciesQueued = false;
    lightClientNotified = false;
    updaterLinkSeen = false;
    exitEventSeen = false;
}

// The key names a localized text that is filled with the game's name. The name is copied under the
// lock, so formatting and sending run without it.
void GameManager::sendTrayNotice(const char* key)
{
    std::string name;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        name = _game->info.displayNameFirst;
    }
    const std::string title = common::Localization::text("STR_ZELVO");
    const std::string notice =
        common::JsonText().addString("title", title).addString("body", formatLocalized(key, name)).str();
    if (_owner)
        _owner->sendToTray("trayNotification", notice, true, runUser());
}

} // namespace service
