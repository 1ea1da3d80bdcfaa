/*
 * Starts a program with one argument in a session of its own and blocks until it ends, then
 * returns its exit code. A command adds only the argument, through name(), and run() hands it to
 * runProcess with the stored paths. The wait is cut into short polls so that the interruption
 * token is looked at between them.
 */
#include "updater/distribution/Commands.h"

#include "common/InterruptionToken.h"
#include "common/UpdaterError.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"

#include <csignal>
#include <cstring>
#include <sys/stat.h>

namespace Patcher {

namespace {

// Also roughly the longest delay before an interruption is noticed.
constexpr std::chrono::milliseconds kPollPeriod{100};

} // namespace

CommandCommon::CommandCommon(const std::string& path, const std::string& workingFolder, InterruptionToken* token)
    : path_(path)
    , workingFolder_(workingFolder)
    , token_(token)
{
}

int CommandCommon::run()
{
    return runProcess(path_, name(), workingFolder_, token_);
}

int runProcess(const std::string& program, const std::string& argument, const std::string& workingFolder,
               InterruptionToken* token)
{
    platform::ProcessStartOptions options;
    options.program = platform::hostPath(program);
    // The first element is argv[0], so the script sees the argument as its first parameter.
    options.arguments = {options.program, argument};
    options.workingFolder = platform::hostPath(workingFolder);
    options.newSession = true;
    platform::ProcessStartResult started = platform::startProcess(options);
    if (!started.process.valid())
        throw UpdaterError("Failed to start '" + program + "': " + std::strerror(started.error), started.error);

    // A session leader's process id is also its group id, which is why the negated value addresses
    // the whole group.
    const pid_t group = started.process.id();
    std::uint32_t exitCode = 0;
    while (!started.process.wait(kPollPeriod, exitCode))
    {
        if (token && token->isInterrupted())
        {
            // The group outlives its leader only while members run; the leader is not reaped
            // yet, so its id cannot name another group.
            ::kill(-group, SIGKILL);
            started.process.end();
            Interrupted::raise(token->message());
        }
    }
    return static_cast<int>(exitCode);
}

} // namespace Patcher
