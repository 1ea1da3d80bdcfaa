#include "platform/ProcessStart.h"

#include "platform/AsciiText.h"
#include "platform/FileFacts.h"
#include "platform/Folders.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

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
    int output = -1; // 3 or above, so that the standard streams never cover it
    bool newSession = false;
    int maxFd = 0;
    int errorPipe = -1;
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

int userGroups(const SessionUser& user, std::vector<gid_t>& groups)
{
    int count = 32;
    for (;;)
    {
        groups.resize(static_cast<std::size_t>(count));
        int found = count;
        if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &found) >= 0)
        {
            groups.resize(static_cast<std::size_t>(found));
            return 0;
        }
        if (found <= count)
        {
            if (count >= 65536)
                return EINVAL;
            found = count * 2;
        }
        count = found;
    }
}

[[noreturn]] void failChild(int errorPipe)
{
    const int error = errno;
    while (::write(errorPipe, &error, sizeof error) < 0 && errno == EINTR)
    {
    }
    _exit(127);
}

void resetSignals()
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
        return redirectToNull() && ::dup2(plan.output, 1) >= 0 && ::dup2(plan.output, 2) >= 0;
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

void markDescriptorsCloseOnExec(int maxFd)
{
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    for (int fd = 3; fd < maxFd; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void runChild(const ChildPlan& plan)
{
    resetSignals();
    if (plan.newSession && ::setsid() < 0)
        failChild(plan.errorPipe);
    if (!redirectStreams(plan))
        failChild(plan.errorPipe);
    if (plan.switchUser && !dropToUser(plan))
        failChild(plan.errorPipe);
    // After the drop, so the folder is entered with the user's rights.
    if (plan.workingFolder != nullptr && ::chdir(plan.workingFolder) < 0)
        failChild(plan.errorPipe);
    markDescriptorsCloseOnExec(plan.maxFd);
    ::execve(plan.program, plan.argv.data(),
             plan.useCallerEnvironment ? environ : const_cast<char**>(plan.envp.data()));
    failChild(plan.errorPipe);
}

// 0 when the child reached exec, else the errno it reported.
int readChildError(int fd)
{
    int error = 0;
    ssize_t got;
    do
    {
        got = ::read(fd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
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

// The user to act as, for a caller that may not be root: none when the caller acts itself.
int prepareAsUser(const std::optional<SessionUser>& user, ChildPlan& plan)
{
    ProcessStartOptions options;
    options.user = user;
    return prepareUser(options, plan);
}

// Runs work in a short-lived child dropped to the plan's user: work makes only async-signal-safe
// calls and gives 0 or an errno, which the child's exit status carries back.
template<typename Work>
int inChildAsUser(const ChildPlan& plan, const Work& work)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (!dropToUser(plan))
            _exit(EPERM);
        const int error = work();
        _exit(error >= 0 && error < 256 ? error : EIO);
    }
    if (pid < 0)
        return errno;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
    {
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        return error;
    }
    Process child(pid, pidfd);
    std::uint32_t exitCode = 0;
    if (!child.wait(Process::kInfinite, exitCode) || child.endSignal() != 0)
        return EIO;
    return static_cast<int>(exitCode);
}

// A one-byte message with room for one descriptor (no allocation: a child may make one).
struct DescriptorMessage
{
    DescriptorMessage()
    {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

// Sends the descriptor over the socket and closes it (async-signal-safe): 0 or an errno.
int sendDescriptor(int socket, int file)
{
    DescriptorMessage sent;
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &file, sizeof file);
    const int error = ::sendmsg(socket, &sent.message, MSG_NOSIGNAL) == 1 ? 0 : errno;
    ::close(file);
    return error;
}

// The descriptor a child sent (close-on-exec), or -1.
int receiveDescriptor(int socket)
{
    DescriptorMessage received;
    if (::recvmsg(socket, &received.message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1)
        return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&received.message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS
        || header->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int file = -1;
    std::memcpy(&file, CMSG_DATA(header), sizeof file);
    return file;
}

bool endsWithExe(const std::string& path)
{
    if (path.size() < 4)
        return false;
    return asciiLower(path.substr(path.size() - 4)) == ".exe";
}

} // namespace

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
    if (options.streams == StandardStreams::Descriptor)
    {
        output.reset(::fcntl(options.output, F_DUPFD_CLOEXEC, 3));
        if (output.get() < 0)
        {
            result.error = errno;
            return result;
        }
        plan.output = output.get();
    }
    plan.newSession = options.newSession;
    plan.maxFd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20));

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) < 0)
    {
        result.error = errno;
        return result;
    }
    plan.errorPipe = errorPipe[1];

    const pid_t pid = ::fork();
    if (pid == 0)
        runChild(plan);
    const int forkError = errno;
    ::close(errorPipe[1]);
    if (pid < 0)
    {
        ::close(errorPipe[0]);
        result.error = forkError;
        return result;
    }

    // The child is ours and unreaped, so its pid cannot have been reused yet.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
    {
        result.error = errno;
        ::kill(pid, SIGKILL);
        ::close(errorPipe[0]);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        return result;
    }
    Process process(pid, pidfd);
    const int childError = readChildError(errorPipe[0]);
    ::close(errorPipe[0]);
    if (childError != 0)
    {
        std::uint32_t ignored = 0;
        process.wait(Process::kInfinite, ignored);
        result.error = childError;
        return result;
    }
    result.process = std::move(process);
    return result;
}

int accessAsUser(const std::string& path, int mode, const std::optional<SessionUser>& user)
{
    ChildPlan plan;
    if (const int error = prepareAsUser(user, plan))
        return error;
    if (!plan.switchUser)
        return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
    const char* const target = path.c_str();
    return inChildAsUser(plan, [&] { return ::access(target, mode) == 0 ? 0 : errno; });
}

int makeFolderAsUser(int folder, const std::string& name, unsigned mode, const std::optional<SessionUser>& user)
{
    ChildPlan plan;
    if (const int error = prepareAsUser(user, plan))
        return error;
    const char* const made = name.c_str();
    const auto exactMode = static_cast<mode_t>(mode & 07777);
    if (plan.switchUser)
        return inChildAsUser(plan, [&] {
            // Exactly the mode asked for, whatever the umask: the child's own.
            ::umask(0);
            return ::mkdirat(folder, made, exactMode) == 0 ? 0 : errno;
        });
    // The umask is the process's, which other threads use meanwhile: the mode is set on the
    // folder made instead.
    if (::mkdirat(folder, made, exactMode) != 0)
        return errno;
    const Descriptor madeFolder(::openat(folder, made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (madeFolder.get() < 0 || ::fchmod(madeFolder.get(), exactMode) != 0)
        return errno;
    return 0;
}

int createFileAsUser(int folder, const std::string& name, unsigned mode, const std::optional<SessionUser>& user)
{
    ChildPlan plan;
    if (const int error = prepareAsUser(user, plan))
    {
        errno = error;
        return -1;
    }
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (!plan.switchUser)
    {
        const int file = ::openat(folder, name.c_str(), flags, static_cast<mode_t>(mode & 07777));
        if (file >= 0 && ::fchmod(file, static_cast<mode_t>(mode & 07777)) != 0)
        {
            const int error = errno;
            ::close(file);
            ::unlinkat(folder, name.c_str(), 0);
            errno = error;
            return -1;
        }
        return file;
    }
    // The child hands the file it made back over a socket of the two.
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return -1;
    Descriptor ours(sockets[0]);
    Descriptor theirs(sockets[1]);
    const char* const made = name.c_str();
    const int error = inChildAsUser(plan, [&] {
        ::umask(0);
        const int file = ::openat(folder, made, flags, static_cast<mode_t>(mode & 07777));
        if (file < 0)
            return errno;
        const int sent = sendDescriptor(theirs.get(), file);
        if (sent != 0)
            ::unlinkat(folder, made, 0);
        return sent;
    });
    const int file = error == 0 ? receiveDescriptor(ours.get()) : -1;
    if (file < 0)
        errno = error != 0 ? error : EIO;
    return file;
}

} // namespace platform
