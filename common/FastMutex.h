// FastMutex: the system's own small lock for brief updates of hot shared state (a game's
// model, a component's state, the installer's queue). One atomic word, 0 free and 1 held:
// locking tries a compare-exchange ten times, then sleeps 10 ms and starts again, without
// limit unless the holder gives a bound. It is not recursive and has no owner: a holder that
// locks it again waits forever.
// Taking it is an acquire, releasing it a release, so state written under it is seen by the
// next holder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class FastMutex
{
public:
    struct TryOnce
    {};
    // Tag for the holder that tries once and never waits.
    static constexpr TryOnce tryOnce{};

    // Scoped holder: locks on construction (or tries once), unlocks on destruction.
    class ScopedLock
    {
    public:
        explicit ScopedLock(FastMutex& mutex);
        // One compare-exchange; isHeld() tells whether it succeeded. Callers that find the
        // lock busy skip their update.
        ScopedLock(FastMutex& mutex, TryOnce);
        // Waits at most `within` for the lock, less once `cut` is set; isHeld() tells whether
        // it was taken.
        ScopedLock(FastMutex& mutex, std::chrono::milliseconds within, const std::atomic<bool>& cut);
        ~ScopedLock();

        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

        // Releases the lock when this holder owns it; otherwise does nothing.
        void unlock();
        bool isHeld() const { return held_; }
        explicit operator bool() const { return held_; }

    private:
        FastMutex& mutex_;
        bool held_;
    };

    // The try form under its own name: FastMutex::TryScopedLock lock(mutex); if (lock) ...
    class TryScopedLock : public ScopedLock
    {
    public:
        explicit TryScopedLock(FastMutex& mutex) : ScopedLock(mutex, tryOnce) {}
    };

    FastMutex() = default;
    FastMutex(const FastMutex&) = delete;
    FastMutex& operator=(const FastMutex&) = delete;

    // Waits until the lock is taken (forever if it is never released). With unlock, usable
    // with std::lock_guard and std::unique_lock.
    void lock();
    // One attempt; true when the lock was taken.
    bool tryLock();
    // Waits at most `within`, and no more once `cut` is set; true when the lock was taken.
    bool tryLockFor(std::chrono::milliseconds within, const std::atomic<bool>& cut);
    // Only the thread that took the lock may release it.
    void unlock();

    // Snapshot for diagnostics and tests; another thread may change it at once.
    bool isLocked() const { return word_.load(std::memory_order_relaxed) != 0; }

private:
    // A few attempts; false when the lock stays held and the caller is to sleep.
    bool spinOnce();

    std::atomic<std::uint32_t> word_{0};
};
