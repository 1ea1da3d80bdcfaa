#include "updatemodule/DecoderProcess.h"

#include "updatemodule/ModuleText.h"

#include "platform/Folders.h"
#include "platform/ProcessStart.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace updatemodule {

// Keeps one id of the range reserved for the decoder of this process that chose it.
class DecoderIdHold
{
public:
    explicit DecoderIdHold(std::uint32_t id) : id_(id) {}
    ~DecoderIdHold();
    DecoderIdHold(const DecoderIdHold&) = delete;
    DecoderIdHold& operator=(const DecoderIdHold&) = delete;

private:
    std::uint32_t id_;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSourceDescriptor = 3;
constexpr int kReportDescriptor = 4;
constexpr int kWaitMilliseconds = 100;
constexpr int kRetryMilliseconds = 50;
constexpr auto kOutputBound = std::chrono::seconds(3);
constexpr auto kEndBound = platform::Process::kGiveUpBound;
constexpr std::size_t kStatusBytes = 4096;

std::mutex reservedMutex;
std::set<std::uint32_t> reserved;

std::optional<std::uint32_t> environmentNumber(const char* name, std::uint64_t lowest, std::uint64_t highest)
{
    const char* text = std::getenv(name);
    if (!text)
        return std::nullopt;
    const std::optional<std::int64_t> value = parseDecimal(std::string(text));
    if (!value || *value < 0 || static_cast<std::uint64_t>(*value) < lowest
        || static_cast<std::uint64_t>(*value) > highest)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The ids of one "Uid:" or "Gid:" line: real, effective, saved, file-system.
void readIds(const std::string& status, const char* label, std::set<std::uint32_t>& ids)
{
    const std::size_t at = status.find(label);
    if (at == std::string::npos)
        return;
    const char* cursor = status.c_str() + at + std::char_traits<char>::length(label);
    for (int i = 0; i < 4; ++i)
    {
        char* end = nullptr;
        const unsigned long value = std::strtoul(cursor, &end, 10);
        if (end == cursor)
            return;
        ids.insert(static_cast<std::uint32_t>(value));
        cursor = end;
    }
}

bool isProcessEntry(const char* name)
{
    if (*name == '\0')
        return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

void sleepFor(int milliseconds)
{
    ::poll(nullptr, 0, milliseconds);
}

struct ChildPlan
{
    int patch;
    int source;
    int output;
    int devNull;
    int report;
    const DecoderIdentity* identity;
    const char* program;
    char* const* argv;
};

[[noreturn]] void failChild(int report)
{
    const int error = errno != 0 ? errno : EPERM;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// The decoder's descriptors, and nothing else of the service's: 0 the patch, 1 the output
// pipe, 2 /dev/null, 3 the source, the report pipe at 4 (closed on exec).
bool onlyTheDecodersDescriptors(const ChildPlan& plan, int& report)
{
    const int wanted[] = {plan.patch, plan.output, plan.devNull, plan.source, plan.report};
    if (!platform::keepOnlyDescriptorsInChild(wanted, 5))
        return false;
    report = kReportDescriptor;
    return ::fcntl(kReportDescriptor, F_SETFD, FD_CLOEXEC) == 0;
}

// The child between fork and exec: only calls that are safe there. The errno of what failed
// goes to the report pipe; nothing when the program runs.
[[noreturn]] void runChild(const ChildPlan& plan)
{
    int report = plan.report;
    // First of all: nothing of the service's stays open.
    if (!onlyTheDecodersDescriptors(plan, report))
        failChild(report);
    platform::defaultSignalsInChild();
    // Raw calls: each changes the calling thread only, the one thread of this process.
    const DecoderIdentity& identity = *plan.identity;
    if (identity.change
        && (::syscall(SYS_setgroups, 0, nullptr) != 0
            || ::syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0
            || ::syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0))
        failChild(report);
    char* environment[] = {nullptr};
    ::execve(plan.program, plan.argv, environment);
    failChild(report);
}

// The started child, watched until it ends (see runDecoder).
class DecoderWatch
{
public:
    DecoderWatch(platform::Process process, platform::Descriptor report, platform::Descriptor output,
                 const DecoderOutput& sink, const std::atomic<bool>& running)
        : process_(std::move(process))
        , report_(std::move(report))
        , output_(std::move(output))
        , sink_(sink)
        , running_(running)
        , buffer_(65536)
    {
    }

    DecoderRun run()
    {
        for (;;)
        {
            if (!running_)
                return end(DecoderRun::stopped);
            if (exited_ && pipesClosed())
                break;
            if (exited_ && Clock::now() - exitedAt_ > kOutputBound)
                return end(DecoderRun::broken);
            if (!exited_ && pipesClosed())
                awaitEnd();
            else if (!waitOnce())
                return end(DecoderRun::broken);
            if (notStarted_)
            {
                DecoderRun result = end(DecoderRun::notStarted);
                result.error = error_;
                return result;
            }
        }
        DecoderRun result;
        result.end = DecoderRun::exited;
        result.code = code_;
        return result;
    }

private:
    bool pipesClosed() const { return report_.get() < 0 && output_.get() < 0; }

    // One wait for output or the report, at most kWaitMilliseconds, then a look at the
    // decoder's end; false when the sink refused the output.
    bool waitOnce()
    {
        pollfd fds[2];
        nfds_t count = 0;
        const auto add = [&](int fd) {
            if (fd >= 0)
                fds[count++] = pollfd{fd, POLLIN, 0};
        };
        add(report_.get());
        add(output_.get());
        const int ready = ::poll(fds, count, kWaitMilliseconds);
        if (ready < 0 && errno != EINTR)
            sleepFor(kRetryMilliseconds);
        for (nfds_t i = 0; ready > 0 && i < count; ++i)
        {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == report_.get())
                readReport();
            else if (!readOutput())
                return false;
        }
        std::uint32_t code = 0;
        if (!exited_ && process_.wait(std::chrono::milliseconds(0), code))
            noteEnd(code);
        return true;
    }

    // The decoder closed its output and report, as it does right before it ends: its end is
    // waited for and seen when it comes, at most kWaitMilliseconds at a time. One that has not
    // ended kEndBound after is ended, or given up where its tracer holds its end.
    void awaitEnd()
    {
        const Clock::time_point now = Clock::now();
        if (!closed_)
        {
            closed_ = true;
            closedAt_ = now;
        }
        std::uint32_t code = 0;
        if (now - closedAt_ >= kEndBound)
            noteEnd(process_.end());
        else if (process_.wait(std::min(std::chrono::ceil<std::chrono::milliseconds>(closedAt_ + kEndBound - now),
                                        std::chrono::milliseconds(kWaitMilliseconds)),
                               code))
            noteEnd(code);
    }

    void noteEnd(std::uint32_t code)
    {
        exited_ = true;
        code_ = static_cast<int>(code);
        exitedAt_ = Clock::now();
    }

    void readReport()
    {
        int error = 0;
        const ssize_t n = ::read(report_.get(), &error, sizeof error);
        if (n < 0 && errno == EINTR)
            return;
        if (n == static_cast<ssize_t>(sizeof error))
        {
            notStarted_ = true;
            error_ = error;
        }
        report_.reset();
    }

    bool readOutput()
    {
        const ssize_t n = ::read(output_.get(), buffer_.data(), buffer_.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (n <= 0)
        {
            output_.reset();
            return n == 0;
        }
        return sink_(buffer_.data(), static_cast<std::size_t>(n));
    }

    DecoderRun end(DecoderRun::End how)
    {
        if (!exited_)
            process_.end(); // one its tracer holds is given up to the keeper
        DecoderRun result;
        result.end = how;
        return result;
    }

    platform::Process process_;
    platform::Descriptor report_;
    platform::Descriptor output_;
    const DecoderOutput& sink_;
    const std::atomic<bool>& running_;
    std::vector<std::uint8_t> buffer_;
    bool exited_ = false;
    bool closed_ = false;
    bool notStarted_ = false;
    int error_ = 0;
    int code_ = 0;
    Clock::time_point exitedAt_;
    Clock::time_point closedAt_;
};

// The file as the decoder may have it: for reading only. It runs as another identity, whom
// whoever traces it becomes: a descriptor of root's file open for writing would let them write
// there. One opened otherwise is opened again, read-only, through its /proc name (a file of
// O_TMPFILE's too), from its start. -1 when that fails.
int readOnly(int fd, platform::Descriptor& reopened)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    if ((flags & O_ACCMODE) == O_RDONLY)
        return fd;
    reopened.reset(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    return reopened.get();
}

bool makePipe(platform::Descriptor& reading, platform::Descriptor& writing)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    reading.reset(ends[0]);
    writing.reset(ends[1]);
    return true;
}

} // namespace

DecoderIdHold::~DecoderIdHold()
{
    std::lock_guard<std::mutex> lock(reservedMutex);
    reserved.erase(id_);
}

DecoderIdRange DecoderIdRange::fromEnvironment()
{
    DecoderIdRange range;
    // Never 4294967294 (nobody's overflow id) or 4294967295 (no id).
    constexpr std::uint64_t kHighest = 4294967293u;
    const auto first = environmentNumber("ZELVO_QIV_DECODER_ID_FIRST", 1, kHighest);
    const auto count = environmentNumber("ZELVO_QIV_DECODER_ID_COUNT", 1, kHighest);
    const std::uint64_t wantedFirst = first ? *first : range.first;
    const std::uint64_t wantedCount = count ? *count : range.count;
    if (wantedFirst + wantedCount - 1 <= kHighest)
    {
        range.first = static_cast<std::uint32_t>(wantedFirst);
        range.count = static_cast<std::uint32_t>(wantedCount);
    }
    return range;
}

std::set<std::uint32_t> idsInUse(std::size_t maxProcesses)
{
    std::set<std::uint32_t> ids;
    const platform::Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0)
        return ids;
    DIR* listing = ::fdopendir(::dup(proc.get()));
    if (!listing)
        return ids;
    std::string status(kStatusBytes, '\0');
    std::size_t seen = 0;
    while (const dirent* entry = ::readdir(listing))
    {
        if (!isProcessEntry(entry->d_name))
            continue;
        if (++seen > maxProcesses)
            break;
        const platform::Descriptor file(
            ::openat(proc.get(), (std::string(entry->d_name) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0)
            continue;
        const ssize_t n = ::read(file.get(), status.data(), status.size() - 1);
        if (n <= 0)
            continue;
        const std::string text(status.data(), static_cast<std::size_t>(n));
        readIds(text, "\nUid:", ids);
        readIds(text, "\nGid:", ids);
    }
    ::closedir(listing);
    return ids;
}

DecoderIdentity decoderIdentity(const GameFolder& folder)
{
    return decoderIdentity(folder, DecoderIdRange::fromEnvironment());
}

DecoderIdentity decoderIdentity(const GameFolder& folder, const DecoderIdRange& range)
{
    DecoderIdentity identity;
    if (::geteuid() != 0)
        return identity;
    identity.change = true;
    identity.uid = folder.user().uid;
    identity.gid = folder.user().gid;
    if (identity.uid != 0)
        return identity;
    const std::set<std::uint32_t> used = idsInUse();
    std::lock_guard<std::mutex> lock(reservedMutex);
    for (std::uint64_t id = range.first; id < std::uint64_t(range.first) + range.count; ++id)
    {
        const auto candidate = static_cast<std::uint32_t>(id);
        if (used.count(candidate) != 0 || reserved.count(candidate) != 0)
            continue;
        reserved.insert(candidate);
        identity.uid = candidate;
        identity.gid = candidate;
        identity.hold = std::make_shared<DecoderIdHold>(candidate);
        return identity;
    }
    identity.usable = false;
    return identity;
}

DecoderRun runDecoder(const std::string& program, int patch, int source, const DecoderIdentity& identity,
                      const DecoderOutput& output, const std::atomic<bool>& running)
{
    DecoderRun result;
    if (!identity.usable)
    {
        result.error = EAGAIN;
        return result;
    }
    std::vector<std::string> arguments = {
        program, "-D", "-R", "-d", "-c", "-s", "/dev/fd/" + std::to_string(kSourceDescriptor)};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The child says over the report pipe why it did not start; that pipe closes unwritten on
    // exec. The output pipe is the decoder's standard output.
    platform::Descriptor reportReading, reportWriting, outputReading, outputWriting, patchCopy, sourceCopy;
    const int patchRead = readOnly(patch, patchCopy);
    const int sourceRead = readOnly(source, sourceCopy);
    const platform::Descriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (patchRead < 0 || sourceRead < 0 || devNull.get() < 0 || !makePipe(reportReading, reportWriting)
        || !makePipe(outputReading, outputWriting))
    {
        result.error = errno;
        return result;
    }
    const ChildPlan plan{patchRead,           sourceRead, outputWriting.get(), devNull.get(),
                         reportWriting.get(), &identity,  program.c_str(),     argv.data()};
    platform::ForkedChild forked = platform::forkWithSignalsBlocked(identity.change ? identity.uid : ::geteuid());
    if (forked.inChild)
        runChild(plan);
    reportWriting.reset();
    outputWriting.reset();
    if (forked.error != 0)
    {
        result.error = forked.error;
        return result;
    }
    DecoderWatch watch(std::move(forked.process), std::move(reportReading), std::move(outputReading), output, running);
    return watch.run();
}

} // namespace updatemodule
