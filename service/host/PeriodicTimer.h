// service::PeriodicTimer: calls one function on a thread of its own, once at start and then
// every period, until stopped. Its thread is its own: it draws on no pool that others share.
//
// Guarantees:
// - stop() returns once a call under way has returned and the thread has ended; nothing makes
//   the timer call again afterwards: a restart() during or after a stop is ignored. A start()
//   after the stop begins a new run.
// - restart(period) while running: the next call comes one period from now, then every period;
//   a period of 0 or less calls no more until the next restart.
// - start() that cannot start its thread throws (std::system_error) and leaves the timer
//   stopped; starting a running timer throws std::logic_error.
// - Whatever the function throws is logged and the timer goes on.
//
// Threads: start and stop from any thread but the timer's own (stop from a call would wait for
// itself: it throws std::logic_error); restart from any thread, the calls included. Its state
// is guarded by its mutex.
#pragma once

#include "common/LogSource.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace service {

class PeriodicTimer : public LogSource
{
public:
    PeriodicTimer();
    // Stops the timer.
    ~PeriodicTimer();

    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    void start(std::chrono::milliseconds period, std::function<void()> call);
    void restart(std::chrono::milliseconds period);
    void stop();
    bool running() const;

private:
    void run();
    // The wait before the next call; false once stopping.
    bool waitForNextCall(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point& next);
    void callGuarded();

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::function<void()> _call;
    std::chrono::milliseconds _period{0};
    bool _running = false;
    bool _stopping = false;
    bool _rearmed = false;
    std::thread _thread;
    // Serialises start and stop, so that a stop joins the thread its start made.
    std::mutex _lifeMutex;
};

} // namespace service
