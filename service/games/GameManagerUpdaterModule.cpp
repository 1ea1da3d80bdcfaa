// The update-module run of a game manager (games without new_updater): the game folder is
// brought up to date inside the service by libqivUpdater.so, polled every 50 ms, with the
// pages' cancel, pause and resume carried on to it.
#include "service/games/GameManager.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/Utilities.h"
#include "platform/Paths.h"
#include "service/games/BriskManager.h"
#include "service/games/ErrorCode.h"
#include "service/games/GameOwner.h"
#include "service/games/InstallStats.h"
#include "updatemodule/client/ClientText.h"
#include "updatemodule/client/Updater.h"

#include <Poco/Logger.h>

#include <chrono>
#include <optional>
#include <thread>

namespace service {

namespace {

constexpr std::chrono::milliseconds kPollStep{50};
constexpr std::chrono::milliseconds kStopStep{300};
// The module tells no one when a run ends: the component's fetch asks this often.
constexpr std::chrono::milliseconds kFetchPollStep{500};
constexpr std::int64_t kTickSeconds = 3;
constexpr int kDiskTooSmall = 27;
constexpr const char* kModuleName = "libqivUpdater.so";

struct ModuleStatus
{
    bool running = false;
    bool checked = false;
    std::wstring name;
    float speed = 0;
    std::int64_t fileSize = 0;
    std::int64_t fileDone = 0;
    float progress = 0;
    std::int64_t total = 0;
    std::int64_t processed = 0;
    std::int64_t toDownload = 0;
    std::int64_t downloaded = 0;
};

int query(updater& client, ModuleStatus& status)
{
    return client.queryStatus(&status.running, &status.checked, &status.name, nullptr, &status.speed, &status.fileSize,
                              &status.fileDone, &status.progress, &status.total, &status.processed, &status.toDownload,
                              &status.downloaded);
}

// An empty text is handed over as absent.
std::optional<std::wstring> wideOrNone(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    return updateclient::utf8ToWide(text);
}

// The client reports what it cannot bind to the service's log, never to a window.
void routeClientLog()
{
    updateclient::ModuleBinding::setLogSink(
        [](const std::string& text) { LOG_ERROR(Poco::Logger::get("updateclient"), text); });
}

// user: whose game folder the module works in (its first narrow text names it by its uid).
updater_params moduleParams(const std::optional<std::wstring>& root, const std::optional<std::wstring>& dest,
                            int updateType, const std::optional<std::wstring>& log,
                            const std::optional<std::wstring>& driverDir,
                            const std::optional<std::wstring>& launcherUrl, const common::network::Asker& user)
{
    const std::optional<std::string> uid =
        user.uid ? std::optional<std::string>(std::to_string(*user.uid)) : std::nullopt;
    return updater_params(updater_params::text(root), updater_params::text(dest), updateType, false, nullptr,
                          updater_params::text(log), nullptr, updater_params::text(driverDir), nullptr, 0,
                          updater_params::text(uid), nullptr, updater_params::text(launcherUrl));
}

// Whether the module may start for its user; logged when it may not.
bool moduleMayStartFor(const common::network::Asker& user, Poco::Logger& logger)
{
    if (common::network::mayStillAct(user))
        return true;
    LOG_WARNING(logger, "the update module is not started: user " << user.uid.value_or(0) << " may no longer act");
    return false;
}

// The component's folder URL base for the module's launcher updater, or none.
std::optional<std::wstring> launcherUrl(const data::GameInfo& info)
{
    if (info.ln_chk_name.empty())
        return std::nullopt;
    return wideOrNone(BriskManager::baseUrl() + info.key_type);
}

} // namespace

std::string GameManager::updateModuleFile() const
{
    if (_serviceFolder.empty())
        return updater::defaultModuleFile();
    try
    {
        return platform::hostPath(_serviceFolder) + "/" + kModuleName;
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "the service's folder has no host path: " << e.what());
        return std::string();
    }
}

void GameManager::runUpdaterModule()
{
    FastMutex::ScopedLock gameLock(*_game);
    routeClientLog();
    data::GameInfo info;
    std::string folder;
    std::string driverDir;
    bool full = false;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        info = _game->info;
        folder = _game->installPath;
        full = _game->fullUpdate;
        driverDir = launcherCheckerDirectory(*_game);
    }
    const common::network::Asker user = runUser();
    const updater_params params =
        moduleParams(wideOrNone(info.url), wideOrNone(folder), full ? 0 : 1, wideOrNone(getUpdaterLogFile()),
                     wideOrNone(driverDir), launcherUrl(info), user);
    if (endedBeforeUpdater())
        return;
    // The component's version list, fetched as the client is made, is given up at the stop or
    // a cancel, and then the module starts nothing.
    updater client(params, updateModuleFile(), [this] { return terminating || runCancelled(); });
    if (endedBeforeUpdater())
        return;
    // What the module makes in the folder is its user's: root's run, whose user may no longer
    // act, fails here (an asker that is the user was cancelled above).
    if (!moduleMayStartFor(user, logger()))
    {
        recordRunFailure("The update module was not started: the user it is for may no longer act");
        return;
    }
    const int started = client.startUpdate();
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        errorCode = started;
        if (started != 0 && client.bindResult() != 0)
        {
            errorStack.clear();
            errorDescription = kModuleMissingText;
        }
    }
    if (started != 0)
    {
        LOG_ERROR(logger(), "the update module did not start: " << started);
        return;
    }
    runStarted = true;
    LOG_INFO(logger(), "UPDATE MODULE STARTED");
    pollUpdateModule(client);
    client.finishUpdate();
    sendStats();
    LOG_INFO(logger(), "UPDATE MODULE RETURNED CONTROL");
}

void GameManager::pollUpdateModule(updater& client)
{
    std::int64_t lastReport = Utilities::nowSeconds();
    std::int64_t nextTick = 0;
    std::int64_t previousPoll = lastReport;
    std::int64_t previousDownloaded = 0;
    bool firstDiskCheck = true;
    bool full = false;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        full = _game->fullUpdate;
    }
    const common::network::Asker user = runUser();
    std::uint64_t judged = common::network::standingGeneration();
    ModuleStatus status;
    int code = 0;
    status.running = true;
    while (status.running && !terminating)
    {
        // The module writes as the run's user: once a change of who may connect leaves that user
        // out, it writes no more (an asker that is the user cancels the run, root's run stops).
        if (common::network::standingGeneration() != judged && !stopRequested)
        {
            judged = common::network::standingGeneration();
            if (runGoesOn() && !common::network::mayStillAct(user))
            {
                LOG_WARNING(logger(),
                            "the update module is stopped: user " << user.uid.value_or(0) << " may no longer act");
                stopRequested = true;
                client.finishUpdate();
            }
        }
        code = query(client, status);
        const std::int64_t now = Utilities::nowSeconds();
        {
            platform::CheckedMutex::ScopedLock lock(_mutex);
            errorCode = code;
            _game->progressState.active = status.checked ? 1 : 0;
            _game->progressState.text = updateclient::wideToUtf8(status.name);
            _game->speed = status.speed;
            _game->fileSize = status.fileSize;
            _game->fileDownloaded = status.fileDone;
            _game->progress = status.progress;
            _game->finalOccupiedVolume = status.total;
            _game->currentOccupiedVolume = status.processed;
            _game->totalSize = status.toDownload;
            _game->downloaded = status.downloaded;
        }
        if (stopRequested)
        {
            std::this_thread::sleep_for(kStopStep);
            if (code != 0)
                break;
            continue;
        }
        if (setStatus(kCanceled))
        {
            stopRequested = true;
            paused = true;
            client.finishUpdate();
            notifyStatusChanged();
            std::this_thread::sleep_for(kStopStep);
            if (code != 0)
                break;
            continue;
        }
        if (setStatus(kPaused))
        {
            paused = true;
            client.pauseUpdate();
            notifyStatusChanged();
            nextTick = 0;
        }
        if (setStatus(kUpdating))
        {
            paused = false;
            client.resumeUpdate();
            sendTrayNotice("STR_UPDATE_STARTED");
            notifyStatusChanged();
            nextTick = 0;
        }
        {
            platform::CheckedMutex::ScopedLock lock(_mutex);
            if (!paused && now > previousPoll)
                _game->statDownloadTime += static_cast<std::uint32_t>(now - previousPoll);
            previousPoll = now;
            // Only growth counts: a module that counts again from less adds nothing.
            if (status.downloaded > previousDownloaded)
                _game->statTotalDownloaded += status.downloaded - previousDownloaded;
            previousDownloaded = status.downloaded;
            if (_game->statTotalSize == 0 && status.checked)
                _game->statTotalSize = status.toDownload;
            _game->statAttemptSize = status.checked ? status.toDownload : 0;
            _game->statAttemptDownloaded = status.downloaded;
            _game->statPercent = status.progress;
        }
        if (nextTick > now)
            std::this_thread::sleep_for(kPollStep);
        else
        {
            nextTick = now + kTickSeconds;
            saveStats();
            if (code != 0)
                break;
            if (!status.running || terminating)
                continue;
            if (!paused && _owner)
                _owner->sendGameProgress(_gameId);
            if (full && status.checked && firstDiskCheck)
            {
                firstDiskCheck = false;
                bool tooSmall = false;
                std::uint64_t needed = 0;
                checkDiskSpace(static_cast<std::uint64_t>(status.processed), static_cast<std::uint64_t>(status.total),
                               tooSmall, needed);
                if (tooSmall)
                {
                    {
                        platform::CheckedMutex::ScopedLock lock(_mutex);
                        neededSpace = needed;
                    }
                    sizeError = true;
                    client.finishUpdate();
                }
            }
            if (liveStatus() == kUpdating && lastReport + kStatsPeriodSeconds < now)
            {
                lastReport = now;
                sendStats();
            }
        }
        if (code != 0)
            break;
    }

    // A run cut short by the service's own end is a stopped run, never a finished one.
    if (terminating && status.running && code == 0)
    {
        LOG_WARNING(logger(), "the update module was stopped by the service's end");
        stopRequested = true;
    }
    if (stopRequested)
        return;
    const std::string stack = client.errorCodes();
    const std::string messages = updateclient::wideToUtf8(client.errorMessages());
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        errorStack = stack;
        errorDescription = messages;
    }
    if (code == kDiskTooSmall)
    {
        // The module's verdict stands whatever the check finds now: the module has dropped what
        // it could not finish writing, which frees the room the check would have missed.
        bool tooSmall = true;
        std::uint64_t needed = 0;
        checkDiskSpace(static_cast<std::uint64_t>(status.processed), static_cast<std::uint64_t>(status.total), tooSmall,
                       needed);
        platform::CheckedMutex::ScopedLock lock(_mutex);
        neededSpace = needed;
        sizeError = true;
        spaceRanOut = true;
    }
}

bool GameManager::retrieveBriskThroughModule(const data::GameInfo& info, const std::string& directory,
                                             const std::function<bool()>& stopped,
                                             const common::network::Asker& forUser)
{
    routeClientLog();
    const updater_params params = moduleParams(std::nullopt, std::nullopt, 0, wideOrNone(getUpdaterLogFile()),
                                               wideOrNone(directory), launcherUrl(info), forUser);
    updater client(params, updateModuleFile(), stopped);
    if (!moduleMayStartFor(forUser, logger()))
        return false;
    int code = client.startUpdate();
    bool running = true;
    while (code == 0 && running && !stopped())
    {
        code = client.queryStatus(&running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
        if (code == 0 && running)
            waitUnlessEnded(kFetchPollStep, stopped);
    }
    const std::string stack = client.errorCodes();
    std::string messages = updateclient::wideToUtf8(client.errorMessages());
    client.finishUpdate();
    // Ended half-way by the stop or a cancel: no failure, and nothing is launched on it.
    if (code == 0 && running)
    {
        LOG_INFO(logger(), "the security component's fetch was ended by " << (terminating ? "the stop" : "a cancel"));
        return false;
    }
    if (code == 0)
        return true;
    if (messages.empty() && client.bindResult() != 0)
        messages = kModuleMissingText;
    LOG_ERROR(logger(), "the security component was not brought up to date by the update module: " << code);
    sendError(error::RunFailed, common::JsonText()
                                    .addInt("Internal code", code)
                                    .addString("Stack", stack)
                                    .addString("Description", messages)
                                    .str());
    setStatus(kIdle);
    notifyStatusChanged();
    return false;
}

} // namespace service
