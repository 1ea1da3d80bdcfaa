// The updater-program run of a game manager: the updater is started hidden as the run's user
// and watched until it ends, carrying the pages' cancel, pause and resume to it.
#include "service/games/GameManager.h"

#include "common/Log.h"
#include "common/Utilities.h"
#include "common/network/EventsServer.h"
#include "platform/Process.h"
#include "service/games/ActingUser.h"
#include "service/games/GameOwner.h"
#include "service/games/InstallStats.h"
#include "service/games/ProcessLaunch.h"
#include "service/games/ProgramPaths.h"
#include "service/games/SafeText.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>

namespace service {

namespace {

constexpr std::uint32_t kNotStartedExitCode = 80;
constexpr std::uint32_t kPollMilliseconds = 200;
constexpr unsigned kUpdaterProgram = 6;
constexpr std::chrono::seconds kLinkCloseWait{5};
// How long an updater that reported its end (its exit event, or its link closed) has to end
// before it is taken for held at its exit and given up.
constexpr std::chrono::milliseconds kReportedEndGrace{1000};
// What a stopping game keeps of its stop's time for the events link of an ended updater.
constexpr std::chrono::milliseconds kStoppingLinkWait{500};
// The longest configured stop wait taken: a larger one cannot be a deadline on the clock.
constexpr std::int64_t kLongestStopWaitMs = 24LL * 3600 * 1000;

// A text placed unquoted on the command line must stay one argument.
bool staysOneArgument(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        const unsigned char byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F || c == '"';
    });
}

} // namespace

std::string GameManager::updaterProgramPath() const
{
    if (_serviceFolder.empty())
        return Helper::GetProgramPath(kUpdaterProgram);
    return _serviceFolder + "\\zelvoupdater.exe";
}

std::string GameManager::buildUpdaterArguments()
{
    std::string folder;
    std::string url;
    std::string key;
    bool full = false;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        folder = _game->installPath;
        url = _game->info.url;
        key = _game->info.key;
        full = _game->fullUpdate;
    }
    // The key also names the updater's log file: it must be a plain name.
    if (!data::isSafeName(key))
    {
        LOG_ERROR(logger(), "game key is no plain name; the updater is not started: " << key);
        return std::string();
    }
    if (!staysOneArgument(url) || folder.find('"') != std::string::npos)
    {
        LOG_ERROR(logger(),
                  "distribution address or folder cannot be handed to the updater: " << url << ", " << folder);
        return std::string();
    }
    std::replace(folder.begin(), folder.end(), '\\', '/');
    common::network::EventsServer* server = _owner ? _owner->eventsServer() : nullptr;
    const unsigned port = server ? server->port() : 0;

    std::string text;
    text += " --game-id=" + std::to_string(_gameId);
    text += " --server-port=" + std::to_string(port);
    text += " --progress=detailed";
    if (full)
        text += " --full";
    text += " --dest=\"" + folder + "\"";
    text += " --url=" + url;
    // Relative to the updater's own log folder, which is private to the user it runs as.
    text += " --log-file=\"" + key + "\"";
    text += " --name=" + key;
    return text;
}

void GameManager::runUpdaterProcess()
{
    std::unique_lock<FastMutex> gameLock(*_game);
    std::uint32_t runExitCode = kNotStartedExitCode;
    std::unique_ptr<Helper::ProcessInfo> process;
    try
    {
        const common::network::Asker user = runUser();
        if (!retrieveBrisk(
                false, [this] { return runCancelled(); }, user))
        {
            // A cancel that ended the fetch ends the run as a cancelled updater's would.
            endedBeforeUpdater();
            return;
        }
        const std::string arguments = buildUpdaterArguments();
        const std::optional<Utilities::JudgedProgram> updater =
            arguments.empty() ? std::nullopt : Helper::JudgeProgram(updaterProgramPath(), folderUserOf(user));
        if (endedBeforeUpdater())
            return;
        if (updater)
        {
            std::vector<std::string> environment;
            if (common::network::EventsServer* server = _owner ? _owner->eventsServer() : nullptr)
                environment.push_back(std::string(common::network::EventsServer::kTokenVariable) + "="
                                      + server->prepareRun(_gameId));
            process = Helper::LaunchProcessAsUser(*updater, arguments, false, environment, {}, user);
        }
        if (process && process->started())
        {
            runStarted = true;
            LOG_INFO(logger(), "UPDATER STARTED");
            gameLock.unlock();
            runExitCode = watchUpdater(process->processInformation);
            // One given up sends nothing more, whatever its link still holds.
            if (!process->processInformation.givenUp())
                awaitUpdaterLinkClosed();
            LOG_INFO(logger(), "UPDATER RETURNED CONTROL");
            gameLock.lock();
        }
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception");
    }
    if (process && process->started())
    {
        // An updater left running would go on writing the game folder after its run ended.
        std::uint32_t ignored = 0;
        if (!Helper::WaitForProcess(process->processInformation, 0, ignored))
        {
            commandUpdater(common::network::makeStopMessage());
            awaitOrKill(process->processInformation, ignored, "Updater process killed.");
        }
        closeUpdaterLink();
    }
    if (!gameLock.owns_lock())
        gameLock.lock();
    // An updater the keeper's bound refused: the pages hear its code and why.
    const bool refused = process && !process->refusal.empty();
    const std::int32_t refusedCode = refused ? static_cast<std::int32_t>(process->lastError) : 0;
    const std::string refusal = refused ? process->refusal : std::string();
    process.reset();
    if (runExitCode == 0)
        return;
    platform::CheckedMutex::ScopedLock lock(_mutex);
    exitCode = static_cast<std::int32_t>(runExitCode);
    if (errorCode == 0)
    {
        errorCode = refused ? refusedCode : kUpdateFailedCode;
        errorDescription = refused ? refusal : "Update failed due to unidentified error.";
    }
}

std::uint32_t GameManager::watchUpdater(platform::Process& process)
{
    std::int64_t lastStats = Utilities::nowSeconds();
    std::uint32_t code = kNotStartedExitCode;
    updaterEndReportedAt.reset();
    for (;;)
    {
        if (Helper::WaitForProcess(process, kPollMilliseconds, code))
        {
            // A cancel asked in the poll it failed in (its link closed by a switch before it
            // registered, say) ends the run as the cancel would have, not as a failure.
            if (code != 0 && setStatus(kCanceled))
            {
                stopRequested = true;
                paused = true;
                notifyStatusChanged();
            }
            // Ended on its own: a stop from now on no longer ends the run.
            _runWork.endByItself();
            return code;
        }
        if (reportedEndPassed())
        {
            LOG_WARNING(logger(), "the updater reported its end but does not end; given up.");
            return reportedExitCode(process.end());
        }
        if (terminating)
        {
            commandUpdater(common::network::makeStopMessage());
            awaitOrKill(process, code, "Updater process killed.");
            return reportedExitCode(code);
        }
        const std::int64_t now = Utilities::nowSeconds();
        if (stopRequested)
        {
            awaitOrKill(process, code, "Updater process killed after 10 seconds wait");
            return reportedExitCode(code);
        }
        if (setStatus(kCanceled))
        {
            commandUpdater(common::network::makeStopMessage());
            stopRequested = true;
            paused = true;
            notifyStatusChanged();
            continue;
        }
        if (setStatus(kPaused))
        {
            commandUpdater(common::network::makePauseMessage());
            paused = true;
            notifyStatusChanged();
        }
        if (setStatus(kUpdating))
        {
            commandUpdater(common::network::makeResumeMessage());
            paused = false;
            sendTrayNotice("STR_UPDATE_STARTED");
            notifyStatusChanged();
        }
        if (liveStatus() == kUpdating && lastStats + kStatsPeriodSeconds < now)
        {
            lastStats = now;
            sendStats();
        }
    }
}

std::chrono::steady_clock::time_point GameManager::updaterEndDeadline(std::chrono::steady_clock::time_point asked) const
{
    const auto configured =
        asked + std::chrono::milliseconds(std::clamp<std::int64_t>(updaterStopWaitMs.load(), 0, kLongestStopWaitMs));
    if (!terminating)
        return configured;
    // A stopping game leaves room for the kill, given up when the user holds the updater, and
    // for the events link, all before the stop's deadline.
    return std::min(configured, stopDeadline() - platform::Process::kGiveUpBound - kStoppingLinkWait);
}

void GameManager::awaitOrKill(platform::Process& process, std::uint32_t& code, const char* warning)
{
    // In steps: a stop of the game that comes meanwhile shortens the wait.
    const auto asked = std::chrono::steady_clock::now();
    for (;;)
    {
        const auto left = updaterEndDeadline(asked) - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero() || reportedEndPassed())
            break;
        const auto step = std::min<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::milliseconds>(left),
                                                              std::chrono::milliseconds(kPollMilliseconds));
        if (Helper::WaitForProcess(process, static_cast<std::uint32_t>(step.count()), code))
            return;
    }
    LOG_WARNING(logger(), warning);
    // At most about a second: an updater its user holds is given up, and counts as ended.
    code = process.end();
}

void GameManager::awaitUpdaterLinkClosed()
{
    common::network::EventsServer* server = _owner ? _owner->eventsServer() : nullptr;
    if (!server)
        return;
    // The process may end before the listener has even read its registration: wait for the
    // last event, or for a link that registered and closed, bounded. While the service stops,
    // an updater that never registered is not waited for: one its user stopped before it did
    // sends nothing more. A registered one's link closes with its end, after its last events;
    // one that a child of the updater holds open is waited for no later than the stop's deadline.
    const auto most = std::chrono::steady_clock::now() + kLinkCloseWait;
    const auto deadline = [&] { return terminating ? std::min(most, stopDeadline()) : most; };
    const auto ended = [&] {
        return exitEventSeen || (updaterLinkSeen && !server->isBound(_gameId)) || (terminating && !updaterLinkSeen);
    };
    // A stop that comes meanwhile also brings the deadline nearer.
    std::unique_lock<std::mutex> lock(_runWaitsMutex);
    while (!ended() && std::chrono::steady_clock::now() < deadline())
        _runWaits.wait_until(lock, deadline());
}

bool GameManager::updaterReportedEnd() const
{
    if (exitEventSeen)
        return true;
    common::network::EventsServer* server = _owner ? _owner->eventsServer() : nullptr;
    return updaterLinkSeen && server && !server->isBound(_gameId);
}

bool GameManager::reportedEndPassed()
{
    if (!updaterReportedEnd())
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (!updaterEndReportedAt)
        updaterEndReportedAt = now;
    return now - *updaterEndReportedAt >= kReportedEndGrace;
}

std::uint32_t GameManager::reportedExitCode(std::uint32_t code)
{
    // The kill of an updater that told its exit code does not change how its run ended.
    if (!exitEventSeen || !updaterEndReportedAt)
        return code;
    platform::CheckedMutex::ScopedLock lock(_mutex);
    return static_cast<std::uint32_t>(exitCode);
}

void GameManager::closeUpdaterLink()
{
    common::network::EventsServer* server = _owner ? _owner->eventsServer() : nullptr;
    // Whatever still holds the run's link (an updater given up, a child of the updater) keeps
    // the game's next run from registering.
    if (server && server->closeLink(_gameId))
        LOG_WARNING(logger(), "the updater's events link outlived its run; closed.");
}

void GameManager::commandUpdater(const std::string& text)
{
    try
    {
        sendToUpdater(text);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
}

} // namespace service
