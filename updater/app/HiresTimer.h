// HiresTimer: the running time of work that may be paused and resumed, measured on
// the high-resolution monotonic clock (platform/MonotonicClock.h, which tests replace). Only
// the periods between resume and pause count. Not thread-safe: its owner (a task) guards it.
#pragma once

#include <cstdint>

class HiresTimer
{
public:
    // Not running, nothing accumulated.
    HiresTimer() = default;

    // Starts a running period; nothing when already running.
    void resume();
    // Ends the running period and adds it; nothing when not running.
    void pause();
    bool isRunning() const { return running_; }
    // Milliseconds counted so far, the current period included.
    std::int64_t elapsed() const;

    // The clock in nanoseconds; 0 when it cannot be read in 4 attempts.
    static std::int64_t now();

private:
    std::int64_t start_ = 0;
    std::int64_t accumulated_ = 0;
    bool running_ = false;
};
