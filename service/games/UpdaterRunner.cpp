/*
 * Runs the updater program once for a chosen user and turns its end into a single number. update()
 * settles the user, has the program judged for that user, launches it with the text from
 * arguments(), then alternates short waits with questions to the stop check. An exit code is
 * passed on, a stop leads through terminate(), and exceptions are logged here and go no further.
 * The helpers build the command line, the log prefix and the log file name.
 */
#include "service/games/UpdaterRunner.h"

#include "common/ExceptionText.h"
#include "common/Log.h"
#include "platform/AsciiText.h"
#include "platform/Process.h"
#include "service/games/ActingUser.h"
#include "service/games/ProcessLaunch.h"
#include "service/games/ProgramPaths.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <memory>
#include <optional>

namespace service {

namespace {

// How soon a run sees its stop: the flag has no way to wake the wait.
constexpr std::uint32_t kStopCheckMilliseconds = 50;

Poco::Logger& rootLogger()
{
    return Poco::Logger::root();
}

// Touches only a to z, whatever the locale; bytes of other letters pass unchanged.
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

// The updater is the session user's, who may trace it and never let its end be collected: the
// wait after its kill is bounded, and then it is given up.
std::int32_t terminate(platform::Process& process, const std::string& prefix)
{
    LOG_WARNING(rootLogger(), prefix << " UPDATE TERMINATED.");
    process.end();
    if (process.givenUp())
        LOG_WARNING(rootLogger(), prefix << " UPDATE GIVEN UP: its end was not collected after its kill");
    return UpdaterRunner::kStopped;
}

} // namespace

// Backslashes are held back and counted until the next character shows whether they stand before a
// quote, because only there do they need escaping.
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
        // n backslashes and a quote become 2n + 1 backslashes and the quote: a\"b turns into
        // a\\\"b, which splits back to one backslash and a literal quote.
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

// An empty name is replaced here, so the log prefix and the log file name both work from "EMPTY".
UpdaterRunner::UpdaterRunner(const std::string& distributionUrl, const std::string& destinationFolder,
                             const std::string& runName, const std::string& updaterProgram)
    : url(distributionUrl)
    , destination(destinationFolder)
    , name(runName.empty() ? std::string("EMPTY") : runName)
    , program(updaterProgram)
{
}

// Works byte by byte, so a letter of several bytes gives several underscores. Dots stay, but
// separators do not: "..\a" becomes ".._a". Different names can share a file, as "a b" and "a_b"
// do.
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

void UpdaterRunner::startOnlyAs(std::optional<unsigned> user)
{
    // The uid is resolved at this call, not when update() starts the program.
    forUser = userNow(user);
}

std::int32_t UpdaterRunner::update(const std::atomic<bool>* stop)
{
    // A null flag becomes an empty check, which the other overload tests for before calling. The
    // flag is captured by pointer and must outlive the run.
    return update(stop == nullptr ? StopCheck() : StopCheck([stop] { return stop->load(); }));
}

std::int32_t UpdaterRunner::update(const StopCheck& stopped)
{
    std::int32_t outcome = kNotStarted;
    // Keeps the refusal of an earlier run from being reported for this one.
    refusal.clear();
    const std::string prefix = logPrefix(name);
    try
    {
        // Taken once and used for both the judging and the launch, so a change of session between
        // the two cannot mix users.
        const common::network::Asker user = forUser ? *forUser : common::network::servedSessionUser();
        const std::optional<Utilities::JudgedProgram> updater =
            Helper::JudgeProgram(program.empty() ? Helper::GetProgramPath(6) : program, folderUserOf(user));
        if (!updater)
            return kNotStarted;
        // A run stopped before its start starts nothing its user could hold.
        if (stopped && stopped())
            return kStopped;
        const std::unique_ptr<Helper::ProcessInfo> process =
            Helper::LaunchProcessAsUser(*updater, arguments(), false, {}, {}, user);
        if (!process->started())
        {
            refusal = process->refusal;
            return kNotStarted;
        }
        LOG_INFO(rootLogger(), prefix << " UPDATE STARTED");
        std::uint32_t exitCode = 0;
        // The stop is asked only after a wait has run out, so an updater that ended within that
        // wait reports its exit code even if the stop was set meanwhile.
        while (!Helper::WaitForProcess(process->processInformation, kStopCheckMilliseconds, exitCode))
            if (stopped && stopped())
                return terminate(process->processInformation, prefix);
        outcome = static_cast<std::int32_t>(exitCode);
        LOG_INFO(rootLogger(), prefix << " UPDATE COMPLETED");
    }
    catch (...)
    {
        LOG_ERROR(rootLogger(), common::currentExceptionText("Unknown exception at: service::UpdaterRunner::update"));
    }
    return outcome;
}

} // namespace service
