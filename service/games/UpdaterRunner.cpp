#include "service/games/UpdaterRunner.h"

#include "common/ExceptionText.h"
#include "common/Log.h"
#include "platform/AsciiText.h"
#include "service/games/ProcessLaunch.h"
#include "service/games/ProgramPaths.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <chrono>
#include <csignal>
#include <memory>

namespace service {

namespace {

constexpr std::uint32_t kPollMilliseconds = 200;

Poco::Logger& rootLogger()
{
    return Poco::Logger::root();
}

char asciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isFileNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
           || c == '.';
}

std::string logPrefix(const std::string& name)
{
    std::string prefix;
    for (const char c : name)
        prefix += asciiUpper(c);
    return prefix;
}

} // namespace

std::string quoteCommandLineArgument(const std::string& text)
{
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : text)
    {
        if (c == '\\')
        {
            ++backslashes;
            continue;
        }
        if (c == '"')
            quoted.append(backslashes * 2 + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

UpdaterRunner::UpdaterRunner(const std::string& distributionUrl, const std::string& destinationFolder,
                             const std::string& runName, const std::string& updaterProgram)
    : url(distributionUrl)
    , destination(destinationFolder)
    , name(runName.empty() ? std::string("EMPTY") : runName)
    , program(updaterProgram)
{
}

std::string UpdaterRunner::logFileName(const std::string& name)
{
    std::string file;
    for (const char c : name)
        file += isFileNameCharacter(c) ? platform::asciiLower(c) : '_';
    return file;
}

std::string UpdaterRunner::arguments() const
{
    return " --progress=none --full --dest=" + quoteCommandLineArgument(destination) + " --url=" + url
           + " --log-file=" + quoteCommandLineArgument(logFileName(name));
}

std::int32_t UpdaterRunner::update(const std::atomic<bool>* stop)
{
    std::int32_t outcome = kNotStarted;
    const std::string prefix = logPrefix(name);
    try
    {
        const std::optional<Utilities::JudgedProgram> updater =
            Helper::JudgeProgram(program.empty() ? Helper::GetProgramPath(6) : program);
        if (!updater)
            return kNotStarted;
        const std::unique_ptr<Helper::ProcessInfo> process = Helper::LaunchProcessAsUser(*updater, arguments(), false);
        if (!process->started())
            return kNotStarted;
        LOG_INFO(rootLogger(), prefix << " UPDATE STARTED");
        for (;;)
        {
            std::uint32_t exitCode = 0;
            if (Helper::WaitForProcess(process->processInformation, kPollMilliseconds, exitCode))
            {
                outcome = static_cast<std::int32_t>(exitCode);
                break;
            }
            if (stop != nullptr && stop->load())
            {
                LOG_WARNING(rootLogger(), prefix << " UPDATE TERMINATED.");
                process->processInformation.kill(SIGKILL);
                // Reaped here, so that the component's folder is free when the caller goes on.
                process->processInformation.wait(std::chrono::seconds(10), exitCode);
                return kStopped;
            }
        }
        LOG_INFO(rootLogger(), prefix << " UPDATE COMPLETED");
    }
    catch (...)
    {
        LOG_ERROR(rootLogger(), common::currentExceptionText("Unknown exception at: service::UpdaterRunner::update"));
    }
    return outcome;
}

} // namespace service
