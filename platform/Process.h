// The record of one started child process, held through a pidfd: waiting, killing and reaping
// go through it, so they can never reach another process that later got the same pid.
// A record that is destroyed before its process was reaped hands the process to a
// process-wide reaper thread, which reaps it when it ends: no zombie is left behind and the
// process itself runs on, as a Windows process does when its handle is closed.
// One record is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <sys/types.h>

namespace platform {

class Process
{
public:
    static constexpr std::chrono::milliseconds kInfinite{-1};

    Process() noexcept = default;
    // Takes ownership of pidfd, a pidfd of the unreaped child pid.
    Process(pid_t pid, int pidfd) noexcept;
    ~Process();

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // True while the record holds a process (running, ended or reaped).
    bool valid() const noexcept { return pid_ > 0; }
    explicit operator bool() const noexcept { return valid(); }
    pid_t id() const noexcept { return pid_; }

    // Waits up to timeout (kInfinite: no limit) for the process to end and reaps it. True when
    // it has ended, with its exit code: the status it exited with, or 128 + the signal that
    // ended it. Once ended, every further call answers true at once with the same code.
    // False on a time-out, for an empty record, or when the wait itself fails; exitCode is then
    // left alone.
    bool wait(std::chrono::milliseconds timeout, std::uint32_t& exitCode);

    // Sends the signal to the process while it has not been reaped; false when it has ended
    // and been reaped, for an empty record, or when sending fails.
    bool kill(int signal);

    // The signal that ended the process once wait has seen it end; 0 when it exited on its
    // own, or while it runs.
    int endSignal() const noexcept { return endSignal_; }

private:
    void release() noexcept;

    pid_t pid_ = 0;
    int pidfd_ = -1;
    bool reaped_ = false;
    bool exitCodeKnown_ = false;
    std::uint32_t exitCode_ = 0;
    int endSignal_ = 0;
};

// The exit code of a child as a waitid status: the exit status, or 128 + the signal.
std::uint32_t exitCodeOf(int siCode, int siStatus);

} // namespace platform
