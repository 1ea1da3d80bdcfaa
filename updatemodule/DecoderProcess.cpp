#include "updatemodule/DecoderProcess.h"

#include "platform/Folders.h"
#include "platform/Session.h"

#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace updatemodule {

namespace {

constexpr int kSourceDescriptor = 3;
constexpr uid_t kNobody = 65534;

// The child between fork and exec: only calls that are safe there. The errno of what failed
// goes to report; nothing when the program runs.
[[noreturn]] void runChild(int patch, int source, int output, const DecoderIdentity& identity, const char* program,
                           char* const* argv, int report)
{
    int devNull = -1;
    const bool ready = ::dup2(patch, 0) == 0 && ::dup2(output, 1) == 1 && (devNull = ::open("/dev/null", O_WRONLY)) >= 0
                       && ::dup2(devNull, 2) == 2 && ::dup2(source, kSourceDescriptor) == kSourceDescriptor;
    // Nothing of the service's reaches the decoder but what it is given.
    ::syscall(SYS_close_range, kSourceDescriptor + 1, ~0u, 0);
    // Raw calls: each changes the calling thread only, the one thread of this process.
    const bool dropped = !identity.change
                         || (::syscall(SYS_setgroups, 0, nullptr) == 0
                             && ::syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) == 0
                             && ::syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) == 0);
    if (ready && dropped)
    {
        char* environment[] = {nullptr};
        ::execve(program, argv, environment);
    }
    const int error = errno != 0 ? errno : EPERM;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

} // namespace

DecoderIdentity decoderIdentity(const GameFolder& folder)
{
    DecoderIdentity identity;
    if (::geteuid() != 0)
        return identity;
    identity.change = true;
    identity.uid = folder.user().uid;
    identity.gid = folder.user().gid;
    if (identity.uid == 0)
    {
        const std::optional<platform::SessionUser> nobody = platform::lookupUser("nobody");
        identity.uid = nobody ? nobody->uid : kNobody;
        identity.gid = nobody ? nobody->gid : kNobody;
    }
    return identity;
}

pid_t startDecoder(const std::string& program, int patch, int source, int output, const DecoderIdentity& identity)
{
    std::vector<std::string> arguments = {
        program, "-D", "-R", "-d", "-c", "-s", "/dev/fd/" + std::to_string(kSourceDescriptor)};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The child says over this pipe why it did not start; the pipe closes unwritten on exec.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    platform::Descriptor reading(ends[0]);
    platform::Descriptor writing(ends[1]);
    const pid_t pid = ::fork();
    if (pid == 0)
        runChild(patch, source, output, identity, program.c_str(), argv.data(), writing.get());
    writing.reset();
    if (pid < 0)
        return -1;
    int error = 0;
    ssize_t n;
    while ((n = ::read(reading.get(), &error, sizeof error)) < 0 && errno == EINTR)
    {
    }
    if (n == 0)
        return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    errno = error;
    return -1;
}

} // namespace updatemodule
