/*
 * Builds waiting from two pieces: a compare-exchange on one atomic word, and a round of ten such
 * tries that tells the caller whether it must sleep. The unbounded and the bounded wait both loop
 * over that round with sleeps between, the bounded one also watching a deadline and a cut flag.
 * ScopedLock remembers in held_ whether it took the word and releases it only then.
 */
#include "common/FastMutex.h"

#include "common/PageThread.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
constexpr int kAttemptsBeforeSleep = 10;
// The longest sleep asked for between rounds, and so also roughly how long a waiter in tryLockFor
// can take to notice cut.
constexpr std::chrono::milliseconds kSleep(10);
} // namespace

bool FastMutex::tryLock()
{
    // A failed exchange writes the value it found into expected, so each try needs a fresh 0.
    std::uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

bool FastMutex::spinOnce()
{
    for (int attempt = 0; attempt < kAttemptsBeforeSleep; ++attempt)
    {
        if (tryLock())
            return true;
    }
    // Held elsewhere: what follows is a sleep, which the thread that serves pages never takes.
    common::assertMayWait("a FastMutex held by another thread");
    return false;
}

void FastMutex::lock()
{
    while (!spinOnce())
        std::this_thread::sleep_for(kSleep);
}

bool FastMutex::tryLockFor(std::chrono::milliseconds within, const std::atomic<bool>& cut)
{
    if (within <= std::chrono::milliseconds(0) || cut)
        return tryLock();
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!spinOnce())
    {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero() || cut)
            return false;
        // With a bound of 25 ms the sleeps are about 10, 10 and 5 ms, and one more round of tries
        // follows the last sleep before the wait gives up.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSleep));
    }
    return true;
}

void FastMutex::unlock()
{
    word_.exchange(0, std::memory_order_release);
}

FastMutex::ScopedLock::ScopedLock(FastMutex& mutex) : mutex_(mutex), held_(false)
{
    mutex_.lock();
    held_ = true;
}

FastMutex::ScopedLock::ScopedLock(FastMutex& mutex, TryOnce) : mutex_(mutex), held_(mutex.tryLock())
{
}

FastMutex::ScopedLock::ScopedLock(FastMutex& mutex, std::chrono::milliseconds within, const std::atomic<bool>& cut)
    : mutex_(mutex)
    , held_(mutex.tryLockFor(within, cut))
{
}

FastMutex::ScopedLock::~ScopedLock()
{
    unlock();
}

void FastMutex::ScopedLock::unlock()
{
    if (!held_)
        return;
    // Cleared before the release, so that the destructor after an early unlock() does not free a
    // hold another thread has taken since.
    held_ = false;
    mutex_.unlock();
}
