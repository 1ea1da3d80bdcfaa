// The launch road of a game: the "play" checks on the network thread and the launcher thread
// that checks the components, brings the security component up to date, builds the command
// line from the descriptor's launch fields and starts the program on the user's desktop.
#include "service/games/GameManager.h"

#include "common/Log.h"
#include "common/ScopedTrace.h"
#include "common/UrlOrPath.h"
#include "platform/LastError.h"
#include "platform/PageThread.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"
#include "service/games/ActingUser.h"
#include "service/games/Component.h"
#include "service/games/ErrorCode.h"
#include "service/games/GameOwner.h"
#include "service/games/ProcessLaunch.h"

#include <Poco/Logger.h>

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <system_error>

namespace service {

namespace {

constexpr std::uint32_t kLaunchFailed = 1;
// Not a Windows code: the game's folder was refused (723 sent), nothing more is answered.
constexpr std::uint32_t kFolderRefused = 0xFFFFFFFFu;

std::string startFailureExtra(std::uint32_t result)
{
    return "{\"Code\": " + std::to_string(result) + "}";
}

// A Windows path with a drive, or a path from a root: started from where it names.
bool isAbsoluteProgramPath(const std::string& path)
{
    const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')
                       && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return drive || (!path.empty() && (path[0] == '\\' || path[0] == '/'));
}

std::vector<std::string> splitPassword(const std::string& password)
{
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;)
    {
        const std::size_t bar = password.find('|', begin);
        parts.push_back(password.substr(begin, bar == std::string::npos ? std::string::npos : bar - begin));
        if (bar == std::string::npos)
            return parts;
        begin = bar + 1;
    }
}

} // namespace

void GameManager::play(const std::string& accountId, const std::string& login, const std::string& password)
{
    bool lightClient = false;
    std::int32_t stage = 0;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        lightClient = _game->info.has_light_client;
        stage = _game->lcStage;
    }
    if (lightClient ? stage < 1 : !isUpToDate())
        return sendError(error::GameNotInstalled, std::string());
    // The network thread never waits for a launch: a second one is refused while it runs.
    if (launching)
        return sendError(error::StatusForbids, std::string());
    const bool playing = !lightClient;
    if (playing && !setStatus(kPlaying))
        return sendError(error::StatusForbids, std::string());
    joinTaken(launcherThread); // its body has ended
    // Taken now: the launch's walks and starts are this asker's user's from the first on.
    const ActAskers launch = nextAskers();
    {
        std::lock_guard<std::mutex> lock(_askersMutex);
        _launch = launch;
    }

    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        _game->accountId = accountId;
        _game->login = login;
        _game->password = password;
    }
    // Another user may have made or changed the folder since it was stored. A folder not there
    // is answered by the launch, as a program that is not there.
    if (!checkInstallPath() || !launchFolderUsable(Utilities::MissingFolders::Judge))
    {
        if (playing)
            setStatus(kIdle);
        return;
    }
    launchCancelled = false;
    launching = true;
    _launchWork.start();
    try
    {
        std::lock_guard<std::mutex> lock(_threadsMutex);
        launcherThread = std::thread(&GameManager::gameLauncherThreadEntry, this);
    }
    catch (const std::system_error& e)
    {
        _launchWork.finish();
        launching = false;
        LOG_ERROR(logger(), "exception: " << e.what());
        if (playing)
            setStatus(kIdle);
        sendError(error::LaunchFailed, startFailureExtra(kLaunchFailed));
    }
}

void GameManager::gameLauncherThreadEntry()
{
    platform::nameThread("zelvo-launch");
    const GameThreadMark mark;
    // What the launch tells every page goes to the pages that hear its asker.
    const common::network::ActScope act(this, askersOf(_launch).asker);
    ScopedTrace trace(logger(), "service::GameManager::gameLauncherThreadEntry, threadId = "
                                    + std::to_string(static_cast<long>(::gettid())));
    {
        FastMutex::ScopedLock gameLock(*_game);
        bool early = false;
        try
        {
            runLaunch(early);
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(logger(), "exception: " << e.what());
            endFailedLaunch(early);
        }
        catch (...)
        {
            LOG_ERROR(logger(), "unknown exception");
            endFailedLaunch(early);
        }
        try
        {
            setLaunchWord(false, false);
        }
        catch (...)
        {
        }
    }
    _launchWork.finish();
    launching = false;
    if (refusedLaunchNoticeDue.exchange(false))
    {
        try
        {
            notifyStatusChanged();
        }
        catch (...)
        {
            LOG_ERROR(logger(), "the end of a launch that started nothing was not told");
        }
    }
}

void GameManager::endFailedLaunch(bool early)
{
    try
    {
        if (!early)
            setStatus(kIdle);
        sendError(error::LaunchFailed, startFailureExtra(kLaunchFailed));
    }
    catch (...)
    {
    }
}

// launching: the early-launch marker is set ("launching"); launched: its word becomes
// "launched"; neither: it is cleared.
void GameManager::setLaunchWord(bool launchingNow, bool launched)
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    if (launchingNow)
        _game->launchState.setLaunching();
    else if (launched)
        _game->launchState.setLaunched();
    else
        _game->launchState.clear();
}

void GameManager::runLaunch(bool& early)
{
    data::GameInfo info = descriptor();
    if (info.has_light_client && (!isUpToDate() || !setStatus(kPlaying)))
    {
        early = true;
        setLaunchWord(true, false);
    }
    notifyStatusChanged();
    LOG_INFO(logger(), "launcherCheckerName : " << info.ln_chk_name);

    if (!checkDependencies())
    {
        sendError(error::DependencyNeeded, std::string());
        return endRefusedLaunch(early);
    }
    setLastError(0);
    // Checked again where the launch writes or starts something: the folder may have been made
    // since "play", by someone else.
    const bool securityLaunched = info.ln_type == 1 || info.ln_type == 2;
    if (!launchGoesOn() || (securityLaunched && !launchFolderUsable(Utilities::MissingFolders::Make)))
        return endRefusedLaunch(early);
    const bool retrieved = retrieveBrisk(
        true, [this] { return launchCancelled.load(); }, launchUser());
    // Stopped or cancelled, or its asker may no longer act: the launch starts nothing more.
    if (!launchGoesOn())
        return endRefusedLaunch(early);
    if (!retrieved)
    {
        if (!early)
            setStatus(kIdle);
        return;
    }
    LaunchCommand command = buildLaunchCommand();
    if (!launchGoesOn())
        return endRefusedLaunch(early);
    if (command.startResult == 0)
        command.startResult = judgeProgram(command);
    if (command.startResult == kFolderRefused || !launchGoesOn())
        return endRefusedLaunch(early);
    // A stop that came first (a restart, which tells the asking page) leaves nothing started.
    if (!_launchWork.endByItself())
        return endRefusedLaunch(early);
    if (command.startResult == 0)
        LOG_INFO(logger(), "PLAY start game: " << _gameId);
    const std::uint32_t result = command.startResult != 0 ? command.startResult : startLaunchCommand(command);

    if (!early)
        setStatus(kIdle);
    if (result != 0)
    {
        sendError(error::LaunchFailed, startFailureExtra(result));
        return;
    }
    setLaunchWord(false, true);
    notifyStatusChanged();
}

Utilities::HeldFolder GameManager::mayUseFolder(Utilities::MissingFolders missing,
                                                const common::network::Asker& forUser)
{
    const std::string folder = installPath();
    if (!_owner)
        return Utilities::refusedFolder(folder, EINVAL, "the game has no owner");
    Utilities::HeldFolder held = _owner->mayUseGameFolderFor(_gameId, folder, missing, folderUserOf(forUser));
    if (held)
        keepHostSpelling(folder, held.windowsPath());
    return held;
}

void GameManager::keepHostSpelling(const std::string& walked, const std::string& spelling)
{
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        // A page may have moved the game meanwhile: its new folder stays.
        if (spelling.empty() || spelling == walked || _game->installPath != walked)
            return;
    }
    // Stored without the lock, which the link's thread takes: a commit may wait for the disk.
    storeInstallPath(spelling);
}

bool GameManager::launchFolderUsable(Utilities::MissingFolders missing)
{
    if (mayUseFolder(missing, launchUser()))
        return true;
    LOG_ERROR(logger(), "Game " << _gameId << " is not launched from the folder '" << installPath() << "'");
    sendError(error::InvalidPath, std::string());
    return false;
}

std::uint32_t GameManager::judgeProgram(LaunchCommand& command)
{
    std::optional<Utilities::JudgedProgram> program;
    if (command.inGameFolder.empty())
    {
        // A program outside the game's folder (a machine program the descriptor names): the
        // game's folder is judged as before any start, and the program is walked to as well,
        // root's or the user's all the way, though the user need not write there.
        if (!launchFolderUsable(Utilities::MissingFolders::Judge))
            return kFolderRefused;
        program = Helper::JudgeProgram(command.program, folderUserOf(launchUser()));
    }
    else
    {
        // The walk goes down to the program: what starts is the file it judged, along a way no
        // one but root and the launch's user can change.
        const Utilities::HeldFolder folder = mayUseFolder(Utilities::MissingFolders::Refuse, launchUser());
        if (!folder && folder.error() != ENOENT)
        {
            LOG_ERROR(logger(), "Game " << _gameId << " is not launched from the folder '" << installPath() << "'");
            sendError(error::InvalidPath, std::string());
            return kFolderRefused;
        }
        if (folder)
            program = folder.program(command.inGameFolder, logger());
    }
    if (!program)
    {
        LOG_ERROR(logger(), "The program to start is missing: " << command.program);
        return platform::ERROR_FILE_NOT_FOUND;
    }
    command.judged = std::move(program);
    return 0;
}

void GameManager::endRefusedLaunch(bool early)
{
    if (!early)
        setStatus(kIdle);
    // Nothing started: the pages hear the game as it is, never "launched".
    setLaunchWord(false, false);
    // Told once the launch has ended: a page that hears the game idle may play it again at once.
    refusedLaunchNoticeDue = true;
}

std::uint32_t GameManager::startLaunchCommand(const LaunchCommand& command)
{
    // What starts is the file judgeProgram walked to, never one looked up by the Windows name
    // again.
    if (!command.judged)
        return platform::ERROR_FILE_NOT_FOUND;
    std::vector<std::string> hidden;
    for (const std::string& secret : command.secrets)
    {
        const std::vector<std::string> forms = escapedFormsTwice(secret);
        hidden.insert(hidden.end(), forms.begin(), forms.end());
    }
    const std::unique_ptr<Helper::ProcessInfo> process =
        Helper::LaunchProcessAsUser(*command.judged, command.arguments, true, {}, hidden, launchUser());
    return process->lastError;
}

GameManager::LaunchCommand GameManager::buildLaunchCommand()
{
    LaunchCommand command;
    data::GameInfo info;
    std::string installPath;
    std::string accountId;
    std::string login;
    std::string password;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        info = _game->info;
        installPath = _game->installPath;
        accountId = _game->accountId;
        login = _game->login;
        password = _game->password;
    }
    command.secrets = splitPassword(password);
    command.secrets.push_back(password);

    const std::string parameters = "\"" + info.ln_params + "\"";
    std::string prefix;
    if (info.ln_type == 1 || info.ln_type == 2)
    {
        command.program = installPath + "\\" + info.ln_chk_name;
        command.inGameFolder = info.ln_chk_name;
        const std::string logFile = getUpdaterLogFile();
        prefix = info.ln_type == 1 ? " -briskHideWnd true" : "\"";
        prefix += " -briskGameNameType " + info.key + "_" + info.type;
        if (!logFile.empty())
            prefix += " -briskLogFile " + logFile + ".brisk";
        prefix += " -briskLauncher " + info.ln_name + " -briskGame " + info.ex_name + " ";
    }
    else if (isAbsoluteProgramPath(info.ex_name))
    {
        command.program = info.ex_name;
    }
    else if (Utilities::isSafeRelativeName(info.ex_name))
    {
        command.program = installPath + "\\" + info.ex_name;
        command.inGameFolder = info.ex_name;
    }
    else
    {
        LOG_ERROR(logger(), "The game program lies outside the install folder: " << info.ex_name);
        command.startResult = platform::ERROR_FILE_NOT_FOUND;
        return command;
    }

    const bool quoted = endsQuoted(prefix);
    std::string filled = parameters;
    launchSessionId.clear();
    try
    {
        if (info.ln_type == 1)
        {
            Placeholders placeholders{{"%ACCOUNT_ID%", accountId}, {"%LOGIN%", login}, {"%PASS%", password}};
            const Placeholders parts = passwordPlaceholders(info.ln_params, password);
            if (password.find('|') != std::string::npos)
                placeholders.insert(placeholders.end(), parts.begin(), parts.end());
            filled = substituteLauncherArguments(parameters, placeholders, quoted);
        }
        else if (!sendLauncherFilterRequest(filled, quoted))
        {
            command.startResult = kLaunchFailed;
            return command;
        }
    }
    catch (const UnsafeArgumentValue& e)
    {
        LOG_ERROR(logger(), "Nothing is started: " << e.what());
        command.startResult = platform::ERROR_INVALID_PARAMETER;
        return command;
    }
    if (!launchSessionId.empty())
        command.secrets.push_back(launchSessionId);
    command.arguments = prefix + filled + (info.ln_type == 2 ? "\"" : "");
    return command;
}

Placeholders GameManager::passwordPlaceholders(const std::string& checked, const std::string& password)
{
    Placeholders placeholders;
    std::vector<std::string> missing;
    if (password.find('|') == std::string::npos)
    {
        placeholders.push_back({"%PASS%", password});
    }
    else
    {
        const std::vector<std::string> parts = splitPassword(password);
        for (std::size_t n = 0; n < parts.size(); ++n)
            placeholders.push_back({"%PASS" + std::to_string(n + 1) + "%", parts[n]});
    }
    for (const Placeholder& placeholder : placeholders)
    {
        if (checked.find(placeholder.name) != std::string::npos)
            continue;
        LOG_ERROR(Poco::Logger::get("injPass"), "expecting " << placeholder.name << " in ln_params format");
        sendError(error::GenericError, std::string());
    }
    return placeholders;
}

} // namespace service
