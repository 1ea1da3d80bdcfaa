#include "updater/distribution/DeltaDecoder.h"

#include "common/InterruptionToken.h"
#include "platform/Folders.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProcessStart.h"
#include "updater/distribution/TextLines.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace Patcher {

namespace {

// How often a running decode looks at the stop token, and how long a killed decoder may take
// to be reaped (a decoder in an uninterruptible wait goes to the process reaper after it).
constexpr std::chrono::milliseconds kStopCheckPeriod{50};
// The exit status of a child that could not become the decoder (its errno went back on the
// status pipe).
constexpr int kStartFailureStatus = 127;
// The most of the decoder's error output that is kept.
constexpr std::size_t kErrorTextLimit = 64 * 1024;
// The exit code of a decoder that was reaped elsewhere.
constexpr std::uint32_t kCodeUnknown = 0xFFFFFFFFU;

// Everything the child needs, made before the fork: after it only async-signal-safe calls run.
struct ChildPlan
{
    const char* program;
    char** argv;
    char** environment;
    int input;  // /dev/null
    int output; // /dev/null
    int errors; // the anonymous file that keeps the error output
    int status; // write end of the status pipe: the errno of a failed start
    pid_t parent;
};

[[noreturn]] void failChild(int statusFd) noexcept
{
    const int error = errno;
    ssize_t ignored = ::write(statusFd, &error, sizeof error);
    (void)ignored;
    ::_exit(kStartFailureStatus);
}

// Runs in the forked child. The decoder gets the standard streams and nothing else of ours:
// every other descriptor is closed (the status pipe at exec), every signal has its default
// action and none is blocked; it dies with the thread that started it.
[[noreturn]] void becomeDecoder(const ChildPlan& plan) noexcept
{
    const int kept[] = {plan.input, plan.output, plan.errors, plan.status};
    const int statusFd = 3;
    if (!platform::keepOnlyDescriptorsInChild(kept, 4) || ::fcntl(statusFd, F_SETFD, FD_CLOEXEC) < 0)
        ::_exit(kStartFailureStatus);
    platform::defaultSignalsInChild();

    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        failChild(statusFd);
    if (::getppid() != plan.parent) // the updater already ended
        ::_exit(kStartFailureStatus);
    ::execve(plan.program, plan.argv, plan.environment);
    failChild(statusFd);
}

platform::ForkedChild forkDecoder(const ChildPlan& plan)
{
    platform::ForkedChild forked = platform::forkWithSignalsBlocked(::geteuid());
    if (forked.inChild)
        becomeDecoder(plan);
    return forked;
}

std::string readBack(int fd)
{
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return text;
    char buffer[4096];
    while (text.size() < kErrorTextLimit)
    {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// The errno the child sent back when it could not start the decoder; 0 after a start.
int startError(int statusFd)
{
    int error = 0;
    ssize_t count;
    do
    {
        count = ::read(statusFd, &error, sizeof error);
    } while (count < 0 && errno == EINTR);
    return count == static_cast<ssize_t>(sizeof error) ? error : 0;
}

bool mentionsFullDisc(const std::string& errors)
{
    return errors.find("No space left on device") != std::string::npos || errors.find("ENOSPC") != std::string::npos;
}

DecodeResult notStarted(const std::string& program, int error)
{
    DecodeResult result;
    result.exitCode = error;
    result.errors = "Failed to start " + program + ": " + std::strerror(error);
    return result;
}

// Waits for the decoder to end; a stop of the run kills it. True when it ended by itself.
bool awaitDecoder(platform::Process& decoder, const InterruptionToken* stop, std::uint32_t& code)
{
    for (;;)
    {
        if (decoder.wait(kStopCheckPeriod, code))
            return true;
        if (stop && stop->isInterrupted())
        {
            // SIGKILL also ends a stopped decoder; one its tracer holds is given up.
            decoder.end();
            return false;
        }
    }
}

void judgeExit(DecodeResult& result, const platform::Process& decoder, std::uint32_t code)
{
    if (decoder.endSignal() != 0)
    {
        result.outcome = DecodeResult::Outcome::killed;
        result.exitCode = 128 + decoder.endSignal();
        return;
    }
    result.exitCode = code == kCodeUnknown ? -1 : static_cast<int>(code);
    if (code == kCodeUnknown)
        result.outcome = DecodeResult::Outcome::failed; // reaped elsewhere: no proof of success
    else if (result.exitCode == 0)
        result.outcome = DecodeResult::Outcome::decoded;
    else if (mentionsFullDisc(result.errors))
        result.outcome = DecodeResult::Outcome::diskFull;
    else if (result.exitCode == 127 && result.errors.empty())
        result.outcome = DecodeResult::Outcome::notStarted;
    else
        result.outcome = DecodeResult::Outcome::failed;
}

} // namespace

DecodeResult decodeXD3(const std::string& program, const std::string& basePath, const std::string& deltaPath,
                       const std::string& resultPath, const InterruptionToken* stop)
{
    if (program.empty() || program[0] != '/')
    {
        DecodeResult result;
        result.exitCode = EINVAL;
        result.errors = "The decoder's path is not absolute: " + program;
        return result;
    }
    std::vector<std::string> arguments = {program,
                                          "-D",
                                          "-R",
                                          "-f",
                                          "-d",
                                          "-s",
                                          platform::hostPath(basePath),
                                          platform::hostPath(deltaPath),
                                          platform::hostPath(resultPath)};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    char* environment[] = {nullptr};

    // The error output goes to a file without a name: nothing in the game folder can redirect
    // it, and nothing of it is left behind.
    platform::Descriptor errors(::memfd_create("xdelta3-errors", MFD_CLOEXEC));
    platform::Descriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    platform::Descriptor output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    int statusPipe[2] = {-1, -1};
    if (errors.get() < 0 || input.get() < 0 || output.get() < 0 || ::pipe2(statusPipe, O_CLOEXEC) != 0)
        return notStarted(program, errno);
    platform::Descriptor statusRead(statusPipe[0]);
    platform::Descriptor statusWrite(statusPipe[1]);

    const ChildPlan plan{program.c_str(), argv.data(),  environment,       input.get(),
                         output.get(),    errors.get(), statusWrite.get(), ::getpid()};
    platform::ForkedChild forked = forkDecoder(plan);
    statusWrite.reset();
    if (forked.error != 0)
        return notStarted(program, forked.error);
    platform::Process& decoder = forked.process;

    DecodeResult result;
    std::uint32_t code = kCodeUnknown;
    const bool ended = awaitDecoder(decoder, stop, code);
    if (ended)
    {
        if (const int error = startError(statusRead.get()))
            return notStarted(program, error);
    }
    result.errors = trimmed(readBack(errors.get()));
    if (!ended)
    {
        // Stopped by the run: whatever the decoder did so far is no result.
        result.outcome = DecodeResult::Outcome::killed;
        result.exitCode = 128 + SIGKILL;
        return result;
    }
    judgeExit(result, decoder, code);
    return result;
}

const char* decodeOutcomeName(DecodeResult::Outcome outcome)
{
    switch (outcome)
    {
    case DecodeResult::Outcome::decoded:
        return "decoded";
    case DecodeResult::Outcome::failed:
        return "decode failed";
    case DecodeResult::Outcome::notStarted:
        return "could not start";
    case DecodeResult::Outcome::diskFull:
        return "disc full";
    case DecodeResult::Outcome::killed:
        return "killed";
    }
    return "unknown";
}

} // namespace Patcher
