// Starting a program as a child process: fork and exec with an argument vector (never a
// shell), optionally as another user (root drops to that user and its groups before exec),
// with a given environment and working folder. The child gets no descriptor of ours beyond
// its standard streams (it closes them all as its first step), runs no signal handler of ours
// (default handling and an empty signal mask from before any signal can reach it). A start that
// produced no running program reports why, exec failures included; the start never waits
// without bound on the child, which may be stopped by its user before it reaches exec.
#pragma once

#include "platform/Process.h"
#include "platform/Session.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class StandardStreams
{
    Null,       // standard input, output and error on /dev/null
    Inherit,    // the caller's
    Descriptor, // input on /dev/null, output and error onto ProcessStartOptions::output
    Separate,   // input from ProcessStartOptions::input, output onto output, error onto errors
};

struct ProcessStartOptions
{
    std::string program;                                 // host path of the executable; must be absolute
    std::vector<std::string> arguments;                  // the argument vector, the program's name first
    std::string workingFolder;                           // host path; "" keeps the caller's
    std::optional<std::vector<std::string>> environment; // "NAME=value"; nullopt: the caller's
    std::optional<SessionUser> user;                     // run as this user; switching needs root
    StandardStreams streams = StandardStreams::Null;
    int output = -1; // StandardStreams::Descriptor: an open descriptor of the caller's (EBADF otherwise)
    int input = -1;  // StandardStreams::Separate: open descriptors of the caller's, as output
    int errors = -1;
    bool newSession = false; // own session and process group, no terminal
};

struct ProcessStartResult
{
    Process process; // empty when nothing runs
    int error = 0;   // errno of the failed step (EINVAL for a relative program path, EPERM for
                     // a user switch without root, the exec's errno, ETIMEDOUT for a child
                     // that reached neither exec nor a failure within a few seconds, EAGAIN
                     // while the keeper holds as many children of the user as it may, ...);
                     // 0 when started
};

ProcessStartResult startProcess(const ProcessStartOptions& options);

// The starting side's wait for the child's report on the close-on-exec pipe reportPipe: the
// pipe closes when the child reached exec (0), or brings the errno of the step that failed.
// A child that did neither within bound (one stopped by its user, say) is killed: ETIMEDOUT.
// A child that did not start is ended (Process::end).
int awaitExecReport(int reportPipe, Process& child, std::chrono::milliseconds bound);

// Whether the user may use the host path in the access mode (W_OK | X_OK and the like), as the
// kernel decides for that user: its groups, ACLs, every folder on the way and read-only mounts
// count. Root asks on the calling thread with the user's file-system identity and groups
// (UserFsIdentity), root's file capabilities dropped meanwhile; any other caller asks for
// itself (nullopt, or a user that is the caller; another user: EPERM). 0 when allowed, else
// the errno of the refusal.
int accessAsUser(const std::string& path, int mode, const std::optional<SessionUser>& user);

// Makes the folder name in the open folder as the user makes it: root does mkdirat relative to
// the folder on the calling thread with the user's file-system identity and groups
// (UserFsIdentity), then sets mode exactly on it (the umask is the process's). The folder is
// the user's from its making, and the kernel decides whether the user may make it there
// (EACCES when not). Any other caller makes it itself (nullopt, or a user that
// is the caller; another user: EPERM). 0, or the errno of the step that failed (EEXIST when
// something is at the name).
int makeFolderAsUser(int folder, const std::string& name, unsigned mode, const std::optional<SessionUser>& user);

// Creates the file name in the open folder as the user, the same way (O_WRONLY | O_CREAT |
// O_EXCL | O_NOFOLLOW, mode exactly): the file is the user's from its making. Its descriptor
// (close-on-exec), or -1 with errno set.
int createFileAsUser(int folder, const std::string& name, unsigned mode, const std::optional<SessionUser>& user);

// For callers that set up a child of their own between fork and exec, which will run as
// identity. Forks with every signal blocked in the calling thread, so that no handler of ours
// can run in the child before it has called defaultSignalsInChild; the parent's mask is back
// when this returns. The child goes on only once its record holds it by its pidfd, so other
// code of the process that collects children (a browser's) can never leave the record a pid
// given again. In the parent the child's record (Process::ofChild), in the child an empty one
// with inChild set; an empty one with error set when nothing was forked (EAGAIN past the
// keeper's bound for identity, the fork's errno) or when no pidfd could be had (the child is
// then ended before it ran: EMFILE and the like).
struct ForkedChild
{
    Process process;
    bool inChild = false;
    int error = 0;
};
ForkedChild forkWithSignalsBlocked(uid_t identity);

// In a forked child (async-signal-safe), before anything else: wanted[i] at number i for each i
// below count (none close-on-exec), every other descriptor closed. False when a step failed.
constexpr int kMostKeptDescriptors = 8;
bool keepOnlyDescriptorsInChild(const int* wanted, int count);

// In a forked child (async-signal-safe): every signal's handler back to the default, then none
// blocked.
void defaultSignalsInChild();

// The host file of a program path in Windows or host form. Windows names keep their ".exe"
// while ours drop it on Linux, so for "x.exe" that does not exist, "x" when that exists.
// Throws Poco::PathSyntaxException for a path hostPath refuses.
std::string programHostPath(const std::string& path);

} // namespace platform
