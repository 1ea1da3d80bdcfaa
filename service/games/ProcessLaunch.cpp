#include "service/games/ProcessLaunch.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/Logging.h"
#include "common/PlatformUtilities.h"
#include "platform/CommandLine.h"
#include "platform/LastError.h"
#include "platform/LoginSessions.h"
#include "platform/ModulePath.h"
#include "platform/ProcessStart.h"
#include "platform/UserEnvironment.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <unistd.h>

namespace Helper {
namespace {

constexpr std::uint32_t kNoToken = 1008; // ERROR_NO_TOKEN

Poco::Logger& logger()
{
    return Poco::Logger::root();
}

// The launcher lies in the folder of the running program, as every program of the system does.
std::string launcherPath()
{
    const std::string module = platform::getModuleFileName();
    const std::size_t cut = module.rfind('\\');
    std::string folder = cut == std::string::npos ? std::string() : module.substr(0, cut);
    if (!folder.empty() && folder.back() != '\\')
        folder += '\\';
    return folder + "zelvo-launcher.exe";
}

// What to execute for a command line of the judged program. The launcher gets the text after
// its own name whole, as its one argument: it splits that text itself, and must pass the ui
// program's JSON argument on unchanged. Any other program gets the argument vector the C runtime
// would give it. Returns 0 or the Windows error code of a start that cannot be planned.
std::uint32_t planStart(const Utilities::JudgedProgram& program, const std::string& commandLine, bool visible,
                        const platform::SessionUser& user, platform::ProcessStartOptions& options)
{
    try
    {
        const platform::CommandLineHead head = platform::splitProgramName(commandLine);
        if (visible)
        {
            const std::optional<Utilities::JudgedProgram> launcher =
                JudgeProgram(launcherPath(), Utilities::FolderUser{user, {}});
            if (!launcher)
                return platform::ERROR_FILE_NOT_FOUND;
            options.program = launcher->hostPath();
            options.arguments = {options.program, head.rest};
        }
        else
        {
            options.program = program.hostPath();
            options.arguments = {options.program};
            for (std::string& argument : platform::splitArguments(head.rest))
                options.arguments.push_back(std::move(argument));
        }
        options.workingFolder = program.folderHostPath();
        return 0;
    }
    catch (const std::exception&)
    {
        return platform::ERROR_INVALID_PARAMETER;
    }
}

// The identities whose starts the keeper's bound refuses since the last one it let through: a
// user who keeps its processes from being collected asks again and again, and the log tells of
// the bound once each time it is reached.
std::mutex refusedMutex;
std::set<uid_t> refusedIdentities;

// Whether the start's outcome should be logged: false for a refusal by the bound already logged.
bool firstOfItsKind(uid_t identity, bool bound)
{
    std::lock_guard<std::mutex> lock(refusedMutex);
    if (!bound)
    {
        refusedIdentities.erase(identity);
        return true;
    }
    return refusedIdentities.insert(identity).second;
}

// Starts the planned program and keeps the outcome in the record. Returns the Windows error
// code (0 when a process runs); logged tells whether a failure is to be logged.
std::uint32_t start(const platform::ProcessStartOptions& options, ProcessInfo& info, bool& logged)
{
    platform::ProcessStartResult result = platform::startProcess(options);
    const uid_t identity = options.user ? options.user->uid : ::geteuid();
    const bool bound = result.error == EAGAIN && platform::mayStartAs(identity) == EAGAIN;
    logged = firstOfItsKind(identity, bound);
    if (bound)
        info.refusal = StartRefusal(identity);
    if (result.error != 0)
        info.lastError = platform::windowsErrorFromErrno(result.error);
    else if (!result.process.valid())
        info.lastError = platform::ERROR_INVALID_HANDLE; // no process is never a success
    else
        info.processInformation = std::move(result.process);
    return info.lastError;
}

// Who the program runs as: the act's user when we are root; otherwise we cannot switch and the
// program runs as ourselves, with our own account's environment.
platform::SessionUser runAsUser(const platform::SessionUser& user)
{
    if (::geteuid() == 0 || user.uid == ::geteuid())
        return user;
    if (const std::optional<platform::SessionUser> self = platform::lookupUser(::geteuid()))
        return *self;
    return user;
}

// The account of the act's user; none (logged as Windows logs a session without a token) when
// there is no user or the user database does not know it.
std::optional<platform::SessionUser> startingUser(const common::network::Asker& asUser)
{
    std::optional<platform::SessionUser> user = asUser.uid ? platform::lookupUser(*asUser.uid) : std::nullopt;
    if (!user)
    {
        LOG_ERROR(logger(), common::formatSystemError("WTSQueryUserToken", kNoToken));
        LOG_ERROR(logger(), "Unable to retrieve active user token");
    }
    return user;
}

// The last look before the start: the act's user may still act (a switch since it asked ends
// what it asked for).
bool mayStillStart(const common::network::Asker& asUser)
{
    if (common::network::mayStillAct(asUser))
        return true;
    LOG_ERROR(logger(),
              "user " << asUser.uid.value_or(0) << " may no longer act for the one who asked: nothing is started");
    return false;
}

// The user's environment with the extra entries; an extra entry replaces one of the same name.
std::vector<std::string> withExtraVariables(std::vector<std::string> environment, const std::vector<std::string>& extra)
{
    for (const std::string& entry : extra)
    {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0)
            continue; // no "NAME=" form: nothing to add
        const std::string name = entry.substr(0, equals + 1);
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                                         [&name](const std::string& existing) {
                                             return existing.compare(0, name.size(), name) == 0;
                                         }),
                          environment.end());
        environment.push_back(entry);
    }
    return environment;
}

} // namespace

std::string StartRefusal(uid_t identity)
{
    return "No process of user " + std::to_string(identity)
           + " starts: as many of the user's processes as may be kept are not collected yet";
}

std::string StartFailureExtra(const ProcessInfo& info)
{
    common::JsonText extra;
    extra.addInt64("Code", static_cast<std::int64_t>(info.lastError));
    if (!info.refusal.empty())
        extra.addString("Description", info.refusal);
    return extra.str();
}

std::string HideTexts(std::string text, std::vector<std::string> hiddenTexts)
{
    std::sort(hiddenTexts.begin(), hiddenTexts.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& hidden : hiddenTexts)
    {
        if (hidden.empty())
            continue;
        for (std::size_t at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at + 3))
            text.replace(at, hidden.size(), "***");
    }
    return text;
}

void BuildCommandLine(const std::string& program, const std::string& arguments, bool visible, std::string& out,
                      const std::vector<std::string>& hiddenTexts)
{
    std::string commandLine;
    if (visible)
        commandLine += "\"" + launcherPath() + "\" ";
    commandLine += "\"" + program + "\" ";
    commandLine += arguments;
    out = commandLine;
    LOG_INFO(logger(), "cmd : " << HideTexts(commandLine, hiddenTexts));
}

std::optional<Utilities::JudgedProgram> JudgeProgram(const std::string& path, const Utilities::FolderUser& user)
{
    return Utilities::holdProgram(path, logger(), user);
}

std::unique_ptr<ProcessInfo> LaunchProcessAsUser(const Utilities::JudgedProgram& program, const std::string& arguments,
                                                 bool visible, const std::vector<std::string>& extraEnvironment,
                                                 const std::vector<std::string>& hiddenTexts,
                                                 const common::network::Asker& asUser)
{
    auto info = std::make_unique<ProcessInfo>();
    try
    {
        const std::optional<platform::SessionUser> account = startingUser(asUser);
        if (!account || !mayStillStart(asUser))
        {
            info->lastError = kNoToken; // nothing was started: never a success
            return info;
        }
        const platform::SessionUser user = runAsUser(*account);
        // The user's own session gives the display; whoever is in front is never asked.
        info->environment = platform::userEnvironment(user, platform::seatSessionOf(user.uid));
        info->startupInfo.showWindow = visible ? ShowState::Normal : ShowState::Hide;

        std::string commandLine;
        BuildCommandLine(program.hostPath(), arguments, visible, commandLine, hiddenTexts);
        platform::ProcessStartOptions options;
        std::uint32_t error = planStart(program, commandLine, visible, user, options);
        bool logged = true;
        // Asked again right before the start: planning it walked to the launcher.
        if (error == 0 && !mayStillStart(asUser))
        {
            info->lastError = kNoToken;
            return info;
        }
        if (error == 0)
        {
            options.environment = withExtraVariables(info->environment, extraEnvironment);
            if (::geteuid() == 0)
                options.user = user;
            options.streams = platform::StandardStreams::Null;
            options.newSession = true;
            error = start(options, *info, logged);
        }
        else
        {
            info->lastError = error;
        }
        // A refusal by the bound says why in its own words, never as the system's text of its code.
        if (error != 0 && logged)
        {
            LOG_ERROR(logger(), "CreateProcessAsUserW, Error : "
                                    << error << ", desc: "
                                    << (info->refusal.empty() ? common::getSystemErrorText(error) : info->refusal));
        }
    }
    catch (const std::exception& e)
    {
        info->lastError = platform::ERROR_NOT_ENOUGH_MEMORY;
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    return info;
}

bool WaitForProcess(platform::Process& process, std::uint32_t milliseconds, std::uint32_t& exitCode)
{
    return process.wait(std::chrono::milliseconds(milliseconds), exitCode);
}

} // namespace Helper
