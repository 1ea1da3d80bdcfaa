// platform::CheckedMutex: a recursive lock the wait checks of test builds follow (see
// platform/PageThread.h). Made for one of two uses: a lock the thread that serves pages takes
// (PageTakes), which no holder may hold across a wait (the settings store's commit, a join, a
// condition, a child, the network, the disk), or a lock that thread never takes (WorkOnly), which
// may be held across waits of other threads. Outside test builds it is a std::recursive_mutex.
//
// Threads: any; usable with std::lock_guard and std::unique_lock, or its ScopedLock.
#pragma once

#include <condition_variable>
#include <mutex>

namespace platform {

class CheckedMutex
{
public:
    enum Use
    {
        PageTakes,
        WorkOnly
    };

    // name: how a failed check names the lock ("a game's state lock"); a literal.
    CheckedMutex(const char* name, Use use) : _name(name), _pageTakes(use == PageTakes) {}
    CheckedMutex(const CheckedMutex&) = delete;
    CheckedMutex& operator=(const CheckedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    const char* name() const { return _name; }

    using ScopedLock = std::lock_guard<CheckedMutex>;

private:
    std::recursive_mutex _mutex;
    const char* const _name;
    const bool _pageTakes;
};

// A condition whose waits are checked as waits: holding a lock the thread that serves pages takes
// (other than the one waited with), or waiting on that thread, ends a test build.
class CheckedCondition
{
public:
    explicit CheckedCondition(const char* what) : _what(what) {}

    void notify_one() { _condition.notify_one(); }
    void notify_all() { _condition.notify_all(); }

    template<typename Predicate>
    void wait(std::unique_lock<std::mutex>& lock, Predicate done)
    {
        check();
        _condition.wait(lock, done);
    }
    template<typename Duration, typename Predicate>
    bool wait_for(std::unique_lock<std::mutex>& lock, const Duration& duration, Predicate done)
    {
        check();
        return _condition.wait_for(lock, duration, done);
    }
    template<typename TimePoint>
    std::cv_status wait_until(std::unique_lock<std::mutex>& lock, const TimePoint& deadline)
    {
        check();
        return _condition.wait_until(lock, deadline);
    }
    template<typename TimePoint, typename Predicate>
    bool wait_until(std::unique_lock<std::mutex>& lock, const TimePoint& deadline, Predicate done)
    {
        check();
        return _condition.wait_until(lock, deadline, done);
    }

private:
    void check() const;

    std::condition_variable _condition;
    const char* const _what;
};

} // namespace platform
