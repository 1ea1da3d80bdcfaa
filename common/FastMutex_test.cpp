/*
 * Checks the lock from three sides: counters raised by many threads show mutual exclusion,
 * single-threaded steps show which holder may release, and a holder thread with flags shows how
 * waits end. The threaded tests use atomic flags to put the threads into a known state before the
 * step under test, and join them before reading plain results. The last tests mark a thread as one
 * that serves pages and meet a held lock, then a free one.
 */
#include "common/FastMutex.h"

#include "common/PageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
// The cases multiply to the same total, 40000 rounds (2 x 20000, 4 x 10000, 8 x 5000), so they
// differ only in how many threads compete.
struct ContentionCase
{
    int threads;
    int incrementsPerThread;
};

class FastMutexContentionTest : public ::testing::TestWithParam<ContentionCase>
{};

// Two fields updated apart under the lock: a reader that ever sees them differ caught a
// holder in the middle of its update.
struct GuardedPair
{
    FastMutex mutex;
    // Plain integers on purpose for the check: only the mutex keeps their updates from racing.
    long first = 0;
    long second = 0;
};

TEST_P(FastMutexContentionTest, EveryIncrementUnderTheLockIsCounted)
{
    const ContentionCase param = GetParam();
    GuardedPair pair;
    std::atomic<bool> torn{false};
    // Holds every thread back until all have been created, so that they compete instead of running
    // one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < param.threads; ++t)
    {
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < param.incrementsPerThread; ++i)
            {
                FastMutex::ScopedLock lock(pair.mutex);
                // Looked at before this thread's own increments, so a difference can only come
                // from another holder that was still inside its update.
                if (pair.first != pair.second)
                    torn = true;
                ++pair.first;
                ++pair.second;
            }
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_FALSE(torn.load());
    // A lost update would leave the count short: with 2 threads of 20000 rounds it must be exactly
    // 40000.
    EXPECT_EQ(static_cast<long>(param.threads) * param.incrementsPerThread, pair.first);
    EXPECT_EQ(pair.first, pair.second);
    EXPECT_FALSE(pair.mutex.isLocked());
}

TEST_P(FastMutexContentionTest, TryFormCountsExactlyItsSuccesses)
{
    const ContentionCase param = GetParam();
    GuardedPair pair;
    // Counted apart from the guarded field and atomic by itself, so it stays right even if two
    // threads were inside the lock at once; the guarded field could then lose an update and the
    // two would differ.
    std::atomic<long> successes{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < param.threads; ++t)
    {
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < param.incrementsPerThread; ++i)
            {
                FastMutex::TryScopedLock lock(pair.mutex);
                if (!lock)
                    continue; // busy: skip the update, as callers do
                ++pair.first;
                ++successes;
            }
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(successes.load(), pair.first);
    // How many tries succeed depends on timing, so only a lower bound is fixed: the word starts
    // free, and the first exchange to reach it wins.
    EXPECT_GT(pair.first, 0);
    EXPECT_FALSE(pair.mutex.isLocked());
}

INSTANTIATE_TEST_SUITE_P(Threads, FastMutexContentionTest,
                         ::testing::Values(ContentionCase{2, 20000}, ContentionCase{4, 10000}, ContentionCase{8, 5000}),
                         [](const ::testing::TestParamInfo<ContentionCase>& paramInfo) {
                             // Gives names such as "2Threads"; a parameter name must be unique in
                             // the suite and may hold only letters, digits and underscores.
                             return std::to_string(paramInfo.param.threads) + "Threads";
                         });

TEST(FastMutexTest, TryFormFailsOnAHeldLockAndLeavesItHeld)
{
    FastMutex mutex;
    FastMutex::ScopedLock holder(mutex);
    {
        // Ends with the inner block while holder still has the lock, which puts the destructor of
        // an unsuccessful holder to the test.
        FastMutex::ScopedLock attempt(mutex, FastMutex::tryOnce);
        EXPECT_FALSE(attempt.isHeld());
    }
    // The failed holder's end must not release the lock it never took.
    EXPECT_TRUE(mutex.isLocked());
    // A second proof beside isLocked(): the word also refuses a new attempt.
    FastMutex::TryScopedLock second(mutex);
    EXPECT_FALSE(second);

    // third can succeed only because of this release, as holder itself lives on to the end of the
    // test.
    holder.unlock();
    FastMutex::TryScopedLock third(mutex);
    EXPECT_TRUE(third);
}

TEST(FastMutexTest, AnEarlyUnlockIsNotRepeatedByTheDestructor)
{
    FastMutex mutex;
    {
        FastMutex::ScopedLock first(mutex);
        first.unlock();
        // Finds held_ already false and returns without touching the word.
        first.unlock();
        EXPECT_FALSE(mutex.isLocked());
        FastMutex::TryScopedLock second(mutex);
        ASSERT_TRUE(second);
        // first ends here and must leave second's hold alone.
        {
            FastMutex::ScopedLock gone(mutex, FastMutex::tryOnce);
            EXPECT_FALSE(gone);
        }
        // Still second's hold: gone never took the lock, so its end released nothing.
        EXPECT_TRUE(mutex.isLocked());
    }
    // second is destroyed before first, being declared later, and releases the lock; first's
    // destructor then finds nothing of its own to release.
    EXPECT_FALSE(mutex.isLocked());
}

TEST(FastMutexTest, AWaiterGetsTheLockOnlyAfterTheHolderReleasesIt)
{
    FastMutex mutex;
    std::atomic<bool> waiterStarted{false};
    std::atomic<bool> released{false};
    // A plain bool is enough: the waiter writes it, and the test reads it only after join().
    bool releasedWhenTaken = false;

    // Held through a pointer so that reset() can end the hold at a chosen moment.
    std::unique_ptr<FastMutex::ScopedLock> holder = std::make_unique<FastMutex::ScopedLock>(mutex);
    std::thread waiter([&] {
        waiterStarted = true;
        FastMutex::ScopedLock lock(mutex);
        releasedWhenTaken = released.load();
    });
    while (!waiterStarted)
        std::this_thread::yield();
    // Give the waiter time to spin and go to sleep on the held word.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must be set before the lock is let go; the other way round the waiter could take the lock
    // and still read false.
    released = true;
    holder.reset();
    waiter.join();

    EXPECT_TRUE(releasedWhenTaken);
    EXPECT_FALSE(mutex.isLocked());
}

// The bounded form: a holder that lets go within the bound hands the lock over; one that keeps
// it leaves the waiter without it, and the lock still the holder's; a cut set while it waits
// ends the wait long before its bound.
TEST(FastMutexTest, ABoundedWaitTakesALockReleasedInTimeAndGivesUpOnAKeptOneOrACut)
{
    using std::chrono::milliseconds;
    struct Case
    {
        const char* name;
        milliseconds heldFor;
        milliseconds bound;
        milliseconds cutAfter; // zero: never cut
        bool taken;
    };
    const milliseconds never(0);
    // The 60000 ms values are far longer than the events they stand beside. In the first case the
    // hold ends after 30 ms, and in the last the cut comes after 30 ms, so neither result comes
    // from the bound running out.
    for (const Case& c : {Case{"released in time", milliseconds(30), milliseconds(60000), never, true},
                          Case{"kept past the bound", milliseconds(60000), milliseconds(50), never, false},
                          Case{"cut while waiting", milliseconds(60000), milliseconds(60000), milliseconds(30), false}})
    {
        SCOPED_TRACE(c.name);
        FastMutex mutex;
        std::atomic<bool> cut{false};
        std::atomic<bool> holding{false};
        std::atomic<bool> waiterDone{false};
        std::thread holder([&] {
            FastMutex::ScopedLock lock(mutex);
            holding = true;
            const auto start = std::chrono::steady_clock::now();
            // waiterDone ends a long hold as soon as the attempt is over, so the cases that keep
            // the lock for 60000 ms do not last that long.
            while (!waiterDone && std::chrono::steady_clock::now() - start < c.heldFor)
            {
                // The holder doubles as the one who cuts, which makes sure the cut falls while the
                // lock is held.
                if (c.cutAfter != never && std::chrono::steady_clock::now() - start >= c.cutAfter)
                    cut = true;
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
        // Without this wait the attempt could find the lock still free and take it before the
        // holder does.
        while (!holding)
            std::this_thread::yield();
        bool taken = false;
        bool heldByOther = false;
        {
            FastMutex::ScopedLock attempt(mutex, c.bound, cut);
            taken = attempt.isHeld();
            // Read before waiterDone is set, because the holder lets go soon after that and the
            // word would then be free.
            heldByOther = !taken && mutex.isLocked();
        }
        waiterDone = true;
        holder.join();
        EXPECT_EQ(c.taken, taken);
        EXPECT_EQ(!c.taken, heldByOther);
        // The attempt's block has ended and the holder is joined, so nobody can hold the lock now.
        EXPECT_FALSE(mutex.isLocked());
    }
}

TEST(FastMutexTest, WorksWithStandardLockHolders)
{
    FastMutex mutex;
    {
        // unique_lock calls lock() and unlock() by name, and its destructor releases the lock
        // because it was taken again below.
        std::unique_lock<FastMutex> lock(mutex);
        EXPECT_TRUE(mutex.isLocked());
        lock.unlock();
        EXPECT_FALSE(mutex.isLocked());
        lock.lock();
        EXPECT_TRUE(mutex.isLocked());
    }
    EXPECT_FALSE(mutex.isLocked());
}
// A lock held elsewhere is a sleep: where pages are served, a test build ends there.
TEST(FastMutexDeathTest, AHeldLockMetWherePagesAreServedEndsTheTestBuild)
{
    // This style runs the statement in a newly started process instead of a plain fork, which
    // suits a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            FastMutex mutex;
            const FastMutex::ScopedLock held(mutex);
            std::thread([&mutex] {
                // Made inside the new thread, so the marked thread is the one that meets the held
                // lock; all ten tries fail and spinOnce reaches assertMayWait.
                const common::PageThreadMark servingPages;
                const FastMutex::ScopedLock again(mutex);
            }).join();
        },
        "the thread that serves pages was about to wait: a FastMutex held by another thread");
}

// A free lock is taken without a wait, also there.
TEST(FastMutexTest, AFreeLockIsTakenWherePagesAreServed)
{
    FastMutex mutex;
    const common::PageThreadMark servingPages;
    // The first exchange succeeds on a free word, so spinOnce returns before it gets to
    // assertMayWait.
    const FastMutex::ScopedLock held(mutex);
    EXPECT_TRUE(mutex.isLocked());
}

} // namespace
