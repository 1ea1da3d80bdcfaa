// The game-security component (brisk) before a launch or an updater run of a game that is
// started through the component's launcher (ln_type 1 or 2).
#include "service/games/GameManager.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/UrlOrPath.h"
#include "service/games/BriskManager.h"
#include "service/games/ErrorCode.h"

#include "platform/LastError.h"

#include <json/value.h>

#include <cerrno>

namespace service {

namespace {

constexpr char kBriskFailure[] = "Failed to retrieve brisk updater.";
constexpr std::int32_t kBriskErrorCode = 21;
constexpr std::int32_t kBriskExitCode = 80;

} // namespace

void GameManager::recordRunError(std::int32_t code, std::int32_t exitValue, const std::string& description)
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    errorCode = code;
    exitCode = exitValue;
    errorDescription = description;
}

bool GameManager::retrieveBrisk(bool reportErrors, const std::function<bool()>& cancelled,
                                const common::network::Asker& forUser)
{
    data::GameInfo info;
    std::string directory;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        info = _game->info;
        directory = launcherCheckerDirectory(*_game);
    }
    if (info.ln_type != 1 && info.ln_type != 2)
        return true;

    // The fetch ends with the game's stop or the caller's cancel, its updater through the keeper.
    const auto stopped = [this, &cancelled] { return terminating || (cancelled && cancelled()); };
    if (!info.new_updater)
        return retrieveBriskThroughModule(info, directory, stopped, forUser);

    // The same updater program as the game's own runs.
    BriskManager brisk(info.key_type, directory, info.key, updaterProgramPath());
    brisk.startOnlyAs(forUser);
    if (info.ln_chk_name.empty())
        return true;
    // The component's folder is taken from the configuration: it must lie in the game's folder.
    const bool inGameFolder = Utilities::isSafeRelativeName(info.ln_chk_name);
    if (!inGameFolder)
        LOG_ERROR(logger(), "service::GameManager::retrieveBrisk - launcher checker outside the game folder: "
                                << info.ln_chk_name);
    if (inGameFolder && brisk.update(stopped) == 0)
        return true;
    // A fetch ended by the stop or a cancel failed in nothing: the run's or launch's end tells.
    if (inGameFolder && stopped())
    {
        LOG_INFO(logger(), "the security component's fetch was ended by " << (terminating ? "the stop" : "a cancel"));
        return false;
    }

    // Past the keeper's bound the pages hear why, as at every other start.
    const std::string failure = brisk.startRefusal().empty() ? std::string(kBriskFailure) : brisk.startRefusal();
    recordRunError(kBriskErrorCode, kBriskExitCode, failure);
    if (reportErrors)
    {
        Json::Value extra(Json::objectValue);
        extra["Description"] = failure;
        if (!brisk.startRefusal().empty())
            extra["Code"] = platform::windowsErrorFromErrno(EAGAIN);
        sendError(error::RunFailed, common::toJsonString(extra));
        notifyStatusChanged();
    }
    return false;
}

} // namespace service
