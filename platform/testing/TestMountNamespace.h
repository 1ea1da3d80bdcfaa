// For tests only: checks that need mounts of their own (a full or read-only file system inside
// a test's folder) run in a child process with a private mount namespace, so the mounts end
// with it and no other process sees them. Needs root.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace platform::test {

// What the child's checks answer.
enum MountCheck
{
    kHolds = 0,
    kFails = 1,
    kCannotMount = 2, // no private namespace, or a mount of the check failed: skip the test
};

// checks runs in the child after it has left the shared mounts; its answer, or kFails when the
// child could not be made or did not end normally.
inline int inOwnMountNamespace(const std::function<MountCheck()>& checks)
{
    const pid_t child = ::fork();
    if (child < 0)
        return kFails;
    if (child == 0)
    {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kCannotMount);
        _exit(checks());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return kFails;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kFails;
}

} // namespace platform::test
