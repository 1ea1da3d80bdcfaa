/*
 * Runs a function periodically on a dedicated thread that sleeps on a condition variable until the
 * next due time. start, restart and stop only change flags and the period under _mutex; the timer
 * thread reads them when it wakes and works out the next due time itself. Where both mutexes are
 * held, _lifeMutex is taken first.
 */
#include "service/host/PeriodicTimer.h"

#include "common/Log.h"
#include "common/PageThread.h"

#include <stdexcept>

namespace service {

namespace {

using Clock = std::chrono::steady_clock;

// No further call: the timer waits for a restart or its stop.
constexpr Clock::time_point kNever = Clock::time_point::max();

Clock::time_point onePeriodFrom(Clock::time_point from, std::chrono::milliseconds period)
{
    // A period of 0 or less maps to kNever, which the wait treats as having no deadline.
    return period.count() > 0 ? from + period : kNever;
}

} // namespace

PeriodicTimer::PeriodicTimer() : LogSource("service.timer")
{
}

PeriodicTimer::~PeriodicTimer()
{
    try
    {
        stop();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
}

void PeriodicTimer::start(std::chrono::milliseconds period, std::function<void()> call)
{
    std::lock_guard<std::mutex> life(_lifeMutex);
    std::lock_guard<std::mutex> lock(_mutex);
    if (_thread.joinable())
        throw std::logic_error("the timer is running already");
    _call = std::move(call);
    _period = period;
    _stopping = false;
    _rearmed = false;
    // Throws when no thread can be made; the timer stays stopped then.
    _thread = std::thread(&PeriodicTimer::run, this);
    _running = true;
}

void PeriodicTimer::restart(std::chrono::milliseconds period)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // A stop under way must find the thread ending, never waiting for a call again.
    if (!_running || _stopping)
        return;
    _period = period;
    // The thread computes the new due time when it sees this flag, so several restarts before it
    // wakes merge into one, with the latest period.
    _rearmed = true;
    _wake.notify_all();
}

void PeriodicTimer::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_thread.joinable() && _thread.get_id() == std::this_thread::get_id())
            throw std::logic_error("the timer cannot be stopped from its own call");
    }
    std::lock_guard<std::mutex> life(_lifeMutex);
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_thread.joinable())
            return;
        _stopping = true;
        // Moved out so that the join runs without _mutex, which the timer thread needs in order to
        // see _stopping and end.
        thread = std::move(_thread);
        _wake.notify_all();
    }
    common::assertMayWait("the stop of a timer");
    thread.join();
    std::lock_guard<std::mutex> lock(_mutex);
    _running = false;
    // Cleared only after the join, as the thread reads _call without the lock.
    _call = nullptr;
}

bool PeriodicTimer::running() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _running && !_stopping;
}

void PeriodicTimer::run()
{
    platform::nameThread("zelvo-timer");
    // start() still holds _mutex while it creates this thread, so nothing here proceeds until
    // _running is set.
    std::unique_lock<std::mutex> lock(_mutex);
    Clock::time_point next = Clock::now();
    while (waitForNextCall(lock, next))
    {
        // Released during the call so that the function can itself use restart() or running().
        lock.unlock();
        callGuarded();
        lock.lock();
        if (_rearmed)
            continue;
        // Calls missed while this one ran are skipped, not made up in a burst.
        next = onePeriodFrom(next, _period);
        // With a 20 ms period, a call due at 100 that ends at 150 gives 120, already past, so the
        // next is due at 170. One that ends at 110 keeps 120, so short calls cause no drift.
        const Clock::time_point now = Clock::now();
        if (next <= now)
            next = onePeriodFrom(now, _period);
    }
}

bool PeriodicTimer::waitForNextCall(std::unique_lock<std::mutex>& lock, Clock::time_point& next)
{
    for (;;)
    {
        // Checked before the due time, so a stop wins over a call that is already due.
        if (_stopping)
            return false;
        if (_rearmed)
        {
            _rearmed = false;
            next = onePeriodFrom(Clock::now(), _period);
        }
        if (next != kNever && Clock::now() >= next)
            return true;
        if (next == kNever)
            _wake.wait(lock);
        else
            _wake.wait_until(lock, next);
    }
}

void PeriodicTimer::callGuarded()
{
    try
    {
        _call();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception in a timer call");
    }
}

} // namespace service
