#include "platform/ProcessStart.h"

#include "platform/AsciiText.h"
#include "platform/FileFacts.h"
#include "platform/Folders.h"
#include "platform/PageThread.h"
#include "platform/Paths.h"
#include "platform/RegistryStore.h"
#include "platform/UserFsIdentity.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

using namespace std::chrono_literals;

// How long a started child may take to reach exec, and one that failed to be collected, before
// the start gives up on it: past exec, or once it failed, it is its user's to stop.
constexpr std::chrono::milliseconds kExecReportBound = 3s;
constexpr std::chrono::milliseconds kReapBound = 1s;

// The child's own descriptors beside its standard streams, at these numbers from its first
// step on; everything above them is closed then.
constexpr int kChildErrorPipe = 3;
constexpr int kChildOutput = 4;
constexpr int kChildInput = 5;
constexpr int kChildErrors = 6;
constexpr int kFirstSpareDescriptor = 7;

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls
// are allowed, so the child allocates nothing.
struct ChildPlan
{
    const char* program = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;
    bool useCallerEnvironment = true;
    const char* workingFolder = nullptr;
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    StandardStreams streams = StandardStreams::Null;
    int output = -1; // kFirstSpareDescriptor or above, so that no number the child uses covers it
    int input = -1;  // the same
    int errors = -1; // the same
    bool newSession = false;
    int maxFd = 0;
    int errorPipe = -1; // the same
};

std::vector<char*> pointersTo(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const std::string& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] void failChild(int errorPipe)
{
    const int error = errno;
    while (::write(errorPipe, &error, sizeof error) < 0 && errno == EINTR)
    {
    }
    _exit(127);
}

void closeFrom(int first, int maxFd)
{
    if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0)
        return;
    for (int fd = first; fd < maxFd; ++fd)
        ::close(fd);
}

// The child's first step: the error pipe and the streams' descriptors at their numbers, every
// other descriptor of ours closed (the standard streams too, unless inherited), before
// anything else runs in the child.
void keepOnlyTheChildsDescriptors(const ChildPlan& plan)
{
    if (::dup3(plan.errorPipe, kChildErrorPipe, O_CLOEXEC) < 0)
        failChild(plan.errorPipe);
    if (plan.output >= 0 && ::dup3(plan.output, kChildOutput, O_CLOEXEC) < 0)
        failChild(kChildErrorPipe);
    if (plan.input >= 0 && ::dup3(plan.input, kChildInput, O_CLOEXEC) < 0)
        failChild(kChildErrorPipe);
    if (plan.errors >= 0 && ::dup3(plan.errors, kChildErrors, O_CLOEXEC) < 0)
        failChild(kChildErrorPipe);
    const int lastKept = plan.errors >= 0   ? kChildErrors
                         : plan.input >= 0  ? kChildInput
                         : plan.output >= 0 ? kChildOutput
                                            : kChildErrorPipe;
    closeFrom(lastKept + 1, plan.maxFd);
    if (plan.streams != StandardStreams::Inherit)
    {
        for (int fd = 0; fd <= 2; ++fd)
            ::close(fd);
    }
}

bool redirectToNull()
{
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0)
        return false;
    for (int target = 0; target <= 2; ++target)
    {
        if (fd != target && ::dup2(fd, target) < 0)
            return false;
    }
    if (fd > 2)
        ::close(fd);
    return true;
}

bool redirectStreams(const ChildPlan& plan)
{
    switch (plan.streams)
    {
    case StandardStreams::Inherit:
        return true;
    case StandardStreams::Descriptor:
        return redirectToNull() && ::dup2(kChildOutput, 1) >= 0 && ::dup2(kChildOutput, 2) >= 0;
    case StandardStreams::Separate:
        return ::dup2(kChildInput, 0) >= 0 && ::dup2(kChildOutput, 1) >= 0 && ::dup2(kChildErrors, 2) >= 0;
    case StandardStreams::Null:
        break;
    }
    return redirectToNull();
}

bool dropToUser(const ChildPlan& plan)
{
    // Raw system calls: the C library's versions would try to reach the parent's other threads.
    return ::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) == 0
           && ::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) == 0
           && ::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) == 0;
}

[[noreturn]] void runChild(const ChildPlan& plan)
{
    keepOnlyTheChildsDescriptors(plan);
    defaultSignalsInChild();
    if (plan.newSession && ::setsid() < 0)
        failChild(kChildErrorPipe);
    if (!redirectStreams(plan))
        failChild(kChildErrorPipe);
    if (plan.switchUser && !dropToUser(plan))
        failChild(kChildErrorPipe);
    // After the drop, so the folder is entered with the user's rights.
    if (plan.workingFolder != nullptr && ::chdir(plan.workingFolder) < 0)
        failChild(kChildErrorPipe);
    ::execve(plan.program, plan.argv.data(),
             plan.useCallerEnvironment ? environ : const_cast<char**>(plan.envp.data()));
    failChild(kChildErrorPipe);
}

int prepareUser(const ProcessStartOptions& options, ChildPlan& plan)
{
    if (!options.user)
        return 0;
    const SessionUser& user = *options.user;
    if (::geteuid() != 0)
    {
        // Only root can switch; running as the caller is right only when the caller is the user.
        return user.uid == ::getuid() ? 0 : EPERM;
    }
    plan.switchUser = true;
    plan.uid = user.uid;
    plan.gid = user.gid;
    return userGroups(user, plan.groups);
}

// The calling thread acting as the user for the caller's scope: root takes the user's
// file-system identity; any other caller acts itself, which is right only when it is the user.
int actAsUser(const std::optional<SessionUser>& user, std::optional<UserFsIdentity>& identity)
{
    if (!user)
        return 0;
    if (::geteuid() != 0)
        return user->uid == ::getuid() ? 0 : EPERM;
    identity.emplace(*user);
    return identity->error();
}

// Waits for the poll of fd to answer within the deadline: true when it did.
bool readyBefore(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        const int result = ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
        if (result < 0 && errno == EINTR)
            continue;
        return result > 0;
    }
}

// In the child, its own write end closed (so that the parent's end means go too): waits for
// the parent's go, so that it cannot end, and be collected by other code of our process (a
// browser's, say), before the parent holds it by its pidfd.
void waitForGoInChild(int goRead)
{
    char go = 0;
    while (::read(goRead, &go, 1) < 0 && errno == EINTR)
    {
    }
}

// The record of a child that waits for the go: made while the child cannot have ended, so its
// pidfd is the child's. A child that cannot be held by a pidfd is ended (its pid is still its
// own while it waits) and never runs: a record by pid alone could signal a pid given again.
Process recordOfWaitingChild(pid_t pid, uid_t identity, int goWrite, int& error)
{
    Process child = Process::ofChild(pid, identity);
    const int openError = errno;
    if (!child.heldByDescriptor())
    {
        child.end();
        error = openError != 0 ? openError : EMFILE;
        return Process();
    }
    const char go = 1;
    while (::write(goWrite, &go, 1) < 0 && errno == EINTR)
    {
    }
    return child;
}

// A close-on-exec copy of the caller's descriptor above every number the child uses: 0, or
// the errno (EBADF for none given).
int spareCopy(int given, Descriptor& copy)
{
    copy.reset(::fcntl(given, F_DUPFD_CLOEXEC, kFirstSpareDescriptor));
    return copy.get() < 0 ? errno : 0;
}

// The copies of the descriptors the streams take from the caller.
int spareCopies(const ProcessStartOptions& options, Descriptor& output, Descriptor& input, Descriptor& errors)
{
    switch (options.streams)
    {
    case StandardStreams::Descriptor:
        return spareCopy(options.output, output);
    case StandardStreams::Separate:
        if (const int error = spareCopy(options.output, output))
            return error;
        if (const int error = spareCopy(options.input, input))
            return error;
        return spareCopy(options.errors, errors);
    case StandardStreams::Null:
    case StandardStreams::Inherit:
        break;
    }
    return 0;
}

bool endsWithExe(const std::string& path)
{
    if (path.size() < 4)
        return false;
    return asciiLower(path.substr(path.size() - 4)) == ".exe";
}

} // namespace

ForkedChild forkWithSignalsBlocked(uid_t identity)
{
    ForkedChild forked;
    if ((forked.error = mayStartAs(identity)) != 0)
        return forked;
    int go[2];
    if (::pipe2(go, O_CLOEXEC) < 0)
    {
        forked.error = errno;
        return forked;
    }
    Descriptor goRead(go[0]);
    Descriptor goWrite(go[1]);
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        goWrite.reset();
        waitForGoInChild(goRead.get());
        goRead.reset();
        forked.inChild = true;
        return forked;
    }
    forked.error = pid < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid > 0)
        forked.process = recordOfWaitingChild(pid, identity, goWrite.get(), forked.error);
    return forked;
}

bool keepOnlyDescriptorsInChild(const int* wanted, int count)
{
    // Above every number given out first, so that no dup2 below covers one still to be moved.
    int moved[kMostKeptDescriptors];
    if (count > kMostKeptDescriptors)
        return false;
    for (int i = 0; i < count; ++i)
        if ((moved[i] = ::fcntl(wanted[i], F_DUPFD_CLOEXEC, count)) < 0)
            return false;
    for (int i = 0; i < count; ++i)
        if (::dup2(moved[i], i) != i)
            return false;
    return ::close_range(static_cast<unsigned>(count), ~0u, 0) == 0;
}

void defaultSignalsInChild()
{
    struct sigaction defaults
    {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaults, nullptr); // fails harmlessly for SIGKILL and SIGSTOP
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::string programHostPath(const std::string& path)
{
    const std::string host = hostPath(path);
    if (fileExists(host) || !endsWithExe(path))
        return host;
    const std::string withoutExe = hostPath(path.substr(0, path.size() - 4));
    return fileExists(withoutExe) ? withoutExe : host;
}

ProcessStartResult startProcess(const ProcessStartOptions& options)
{
    ProcessStartResult result;
    if (options.program.empty() || options.program[0] != '/')
    {
        result.error = EINVAL;
        return result;
    }
    ChildPlan plan;
    if ((result.error = prepareUser(options, plan)) != 0)
        return result;

    std::vector<std::string> arguments = options.arguments;
    if (arguments.empty())
        arguments.push_back(options.program);
    plan.program = options.program.c_str();
    plan.argv = pointersTo(arguments);
    if (options.environment)
    {
        plan.useCallerEnvironment = false;
        plan.envp = pointersTo(*options.environment);
    }
    if (!options.workingFolder.empty())
        plan.workingFolder = options.workingFolder.c_str();
    plan.streams = options.streams;
    Descriptor output;
    Descriptor input;
    Descriptor errors;
    if ((result.error = spareCopies(options, output, input, errors)) != 0)
        return result;
    plan.output = output.get();
    plan.input = input.get();
    plan.errors = errors.get();
    plan.newSession = options.newSession;
    plan.maxFd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20));

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) < 0)
    {
        result.error = errno;
        return result;
    }
    Descriptor reportRead(errorPipe[0]);
    Descriptor reportWrite(::fcntl(errorPipe[1], F_DUPFD_CLOEXEC, kFirstSpareDescriptor));
    ::close(errorPipe[1]);
    if (reportWrite.get() < 0)
    {
        result.error = errno;
        return result;
    }
    plan.errorPipe = reportWrite.get();

    // A child reads the settings from the file: what this process wrote before it starts is there,
    // unless another process holds the store (the child is not held with it).
    awaitDeferredRegistryWrites();
    const uid_t identity = options.user ? options.user->uid : ::geteuid();
    ForkedChild forked = forkWithSignalsBlocked(identity);
    if (forked.inChild)
        runChild(plan);
    reportWrite.reset();
    if (forked.error != 0)
    {
        result.error = forked.error;
        return result;
    }
    if ((result.error = awaitExecReport(reportRead.get(), forked.process, kExecReportBound)) == 0)
        result.process = std::move(forked.process);
    return result;
}

int awaitExecReport(int reportPipe, Process& child, std::chrono::milliseconds bound)
{
    // Up to the bound and a reap after it: the child's user may hold it there.
    assertMayWait("a child's exec report");
    if (!readyBefore(reportPipe, std::chrono::steady_clock::now() + bound))
    {
        // Neither exec'd nor failed: stopped by its user, say. It never runs.
        child.end();
        return ETIMEDOUT;
    }
    int error = 0;
    ssize_t got;
    do
    {
        got = ::read(reportPipe, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof error))
        return 0; // the pipe closed on exec
    // It failed and exits at once; only its user, holding it, could keep it longer.
    std::uint32_t ignored = 0;
    if (!child.wait(kReapBound, ignored))
        child.end();
    return error != 0 ? error : EIO;
}

int accessAsUser(const std::string& path, int mode, const std::optional<SessionUser>& user)
{
    std::optional<UserFsIdentity> identity;
    if (const int error = actAsUser(user, identity))
        return error;
    // With AT_EACCESS the kernel judges by the thread's file-system identity and capabilities.
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

int makeFolderAsUser(int folder, const std::string& name, unsigned mode, const std::optional<SessionUser>& user)
{
    std::optional<UserFsIdentity> identity;
    if (const int error = actAsUser(user, identity))
        return error;
    // The umask is the process's, which other threads use meanwhile: the mode is set on the
    // folder made instead.
    const auto exactMode = static_cast<mode_t>(mode & 07777);
    if (::mkdirat(folder, name.c_str(), exactMode) != 0)
        return errno;
    const Descriptor madeFolder(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (madeFolder.get() < 0 || ::fchmod(madeFolder.get(), exactMode) != 0)
        return errno;
    return 0;
}

int createFileAsUser(int folder, const std::string& name, unsigned mode, const std::optional<SessionUser>& user)
{
    std::optional<UserFsIdentity> identity;
    if (const int error = actAsUser(user, identity))
    {
        errno = error;
        return -1;
    }
    const auto exactMode = static_cast<mode_t>(mode & 07777);
    const int file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exactMode);
    if (file >= 0 && ::fchmod(file, exactMode) != 0)
    {
        const int error = errno;
        ::close(file);
        ::unlinkat(folder, name.c_str(), 0);
        errno = error;
        return -1;
    }
    return file;
}

} // namespace platform
