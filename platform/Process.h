// The one keeper of the processes this program starts. A record holds one started child:
// waiting, killing and collecting go through it, every wait with a deadline, and none can reach
// another process that later got the same pid (an uncollected child's pid is never reused).
//
// A child of another identity may be traced by its user, and its tracer then holds its end:
// after its kill (end), a child not collected within about a second is given up, ended for
// every purpose of the caller. A record dropped before its child was collected hands the child
// to the keeper as well: given up when the record had killed it or its end is held already,
// else as one that runs on (a game played on). The keeper remembers such children by pid only
// (no descriptor) and collects them when they can be. Only the given-up ones count against a
// bound per identity, a dropped one as soon as it is found ended yet not collectable (its end
// held): past that bound no new child of that identity is started (mayStartAs,
// forkWithSignalsBlocked, startProcess answer EAGAIN) until the user lets some go. Children
// that simply run never count, however many.
// One record is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace platform {

// A child the keeper remembers: its serial names it while kept, never another child given the
// same pid after it was collected (0: none kept).
struct KeptChild
{
    pid_t pid;
    uid_t identity;
    std::uint64_t serial;
};

class Process
{
public:
    // How long end() waits for a killed child before it gives it up.
    static constexpr std::chrono::milliseconds kGiveUpBound{1000};

    Process() noexcept = default;
    ~Process();

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The record of a child this process just forked and has not collected, which runs (or
    // will run) as identity. Never fails: where no pidfd can be had the record works by pid.
    static Process ofChild(pid_t pid, uid_t identity);

    // True while the record holds a process (running, ended, collected or given up).
    bool valid() const noexcept { return pid_ > 0; }
    explicit operator bool() const noexcept { return valid(); }
    pid_t id() const noexcept { return pid_; }
    // Whether the record reaches its process by a pidfd (never a pid given again).
    bool heldByDescriptor() const noexcept { return pidfd_ >= 0; }
    uid_t identity() const noexcept { return identity_; }

    // Waits up to timeout (0 or more) for the process to end and collects it. True when it has
    // ended (collected or given up), with its exit code: the status it exited with, or 128 +
    // the signal that ended it (128 + SIGKILL for one given up). Once ended, every further call
    // answers true at once with the same code. False on a time-out or for an empty record;
    // exitCode is then left alone.
    bool wait(std::chrono::milliseconds timeout, std::uint32_t& exitCode);

    // Sends the signal to the process while it has not been collected or given up; false when
    // it has, for an empty record, or when sending fails.
    bool kill(int signal);

    // Kills the process and waits up to kGiveUpBound for it to be collected; one that is not
    // is given up. Its exit code as wait gives it. At most about a second, whatever the
    // child's user does.
    std::uint32_t end();

    // Empties the record: its child runs on, kept by the keeper until it ends and collected then
    // (nobody's zombie meanwhile). Names the child as killKeptGroup takes it; serial 0 when
    // nothing is kept (an empty record, a child already collected).
    KeptChild letRunOn() noexcept;

    // Whether the process was given up rather than collected.
    bool givenUp() const noexcept { return givenUp_; }

    // The signal that ended the process once wait has seen it end; 0 when it exited on its
    // own, or while it runs.
    int endSignal() const noexcept { return endSignal_; }

private:
    Process(pid_t pid, int pidfd, uid_t identity) noexcept;
    bool collect(std::uint32_t& exitCode);
    void giveUp() noexcept;
    void release() noexcept;
    // The child to the keeper unless collected or ended: its serial there, else 0.
    std::uint64_t handToKeeper() noexcept;

    pid_t pid_ = 0;
    int pidfd_ = -1;
    uid_t identity_ = 0;
    bool ended_ = false;
    bool givenUp_ = false;
    bool killed_ = false; // SIGKILL was sent to it
    bool exitCodeKnown_ = false;
    std::uint32_t exitCode_ = 0;
    int endSignal_ = 0;
};

// The exit code of a child as a waitid status: the exit status, or 128 + the signal.
std::uint32_t exitCodeOf(int siCode, int siStatus);

// How many given-up children of this identity the keeper may remember at once.
constexpr std::size_t kKeptChildrenPerIdentity = 64;

// 0 when a new child may run as identity, EAGAIN while the keeper remembers as many of its
// given-up children as it may.
int mayStartAs(uid_t identity);

// How many given-up children of the identity, or of every identity, the keeper remembers now
// (collecting what it can first); dropped children that run are not among them.
std::size_t keptChildren(uid_t identity);
std::size_t keptChildren();

// Sends the signal to the whole process group the child leads (one started in a session of its
// own), its children among them, while the keeper remembers it: until the keeper collects it the
// leader holds its pid, so no other group can have taken that id. False once it is collected
// (whatever child has that pid now), or when sending fails.
bool killKeptGroup(const KeptChild& child, int signal);

// For code that is unloaded while its process goes on (a library with its own copy of the
// keeper): ends the keeper's thread and waits for it, then hands over the children the keeper
// still remembers, forgotten here, for the caller to pass on. No thread of the keeper runs
// afterwards: a child given up later is remembered and tried only when keptChildren or
// mayStartAs asks.
std::vector<KeptChild> stopKeeping();

// For such code, before its first child: makes the keeper's thread one stopKeeping can wait for.
// Elsewhere the thread is detached, so that it is nobody's after a fork.
void keepKeeperJoinable();

} // namespace platform
