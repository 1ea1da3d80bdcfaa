#include "launcher/Launcher.h"

#include "launcher/LauncherCommandLine.h"
#include "platform/ProcessStart.h"

#include <optional>

namespace launcher {
namespace {

bool hasDrive(const std::string& path)
{
    return path.size() >= 2 && path[1] == ':'
           && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The host path of the target, or nullopt for a target that names no absolute path: the
// launcher never searches for a program or runs one relative to a folder it did not choose.
std::optional<std::string> targetHostPath(const std::string& target)
{
    if (target.empty())
        return std::nullopt;
    try
    {
        if (target.front() == '/')
            return platform::programHostPath(target);
        const std::string windowsPath = normalizePath(target, getLauncherDirectory());
        if (!hasDrive(windowsPath))
            return std::nullopt;
        return platform::programHostPath(windowsPath);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

std::string folderOf(const std::string& hostPath)
{
    const std::size_t cut = hostPath.rfind('/');
    return cut == 0 ? std::string("/") : hostPath.substr(0, cut);
}

} // namespace

std::string rawCommandLine(int argc, const char* const* argv)
{
    std::string raw;
    for (int i = 1; i < argc; ++i)
    {
        if (i > 1)
            raw += ' ';
        raw += argv[i];
    }
    return raw;
}

int runLauncher(const std::string& raw)
{
    const std::optional<LauncherCommand> command = parseLauncherCommandLine(raw);
    if (!command)
        return kCannotSplit;
    const std::optional<std::string> program = targetHostPath(command->target);
    if (!program)
        return kNotStarted;

    platform::ProcessStartOptions options;
    options.program = *program;
    options.arguments.push_back(*program);
    options.arguments.insert(options.arguments.end(), command->arguments.begin(), command->arguments.end());
    options.workingFolder = folderOf(*program);
    options.streams = platform::StandardStreams::Inherit;
    platform::ProcessStartResult started = platform::startProcess(options);
    if (started.error != 0 || !started.process.valid())
        return kNotStarted;

    // Waiting for the game is the launcher's job, however long it plays.
    std::uint32_t exitCode = kNotStarted;
    while (!started.process.wait(std::chrono::hours(1), exitCode))
    {
    }
    return static_cast<int>(exitCode);
}

} // namespace launcher
