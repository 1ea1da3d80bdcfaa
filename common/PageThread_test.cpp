/*
 * Checks that the page-thread mark belongs to one thread and one scope, and that a wait announced
 * under it ends the process.
 */
#include "common/PageThread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A wait planted where pages are served, as a handler of the link would meet it.
void waitOnPageThread()
{
    const common::PageThreadMark servingPages;
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    common::assertMayWait("a planted wait");
    // Reached only if the check lets the wait through; the time limit then makes the function
    // return, so the death test fails instead of hanging.
    never.wait_for(lock, std::chrono::seconds(5));
}

TEST(PageThreadDeathTest, AWaitOnThePageThreadEndsTheTestBuildAtTheWait)
{
    ASSERT_TRUE(common::waitChecksOn());
    // This style runs the test afresh in a new process, which suits a binary that also starts
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(waitOnPageThread(), "the thread that serves pages was about to wait: a planted wait");
}

TEST(PageThreadTest, TheMarkIsTheThreadsOwnAndEndsWithIt)
{
    EXPECT_FALSE(common::onPageThread());
    {
        const common::PageThreadMark servingPages;
        EXPECT_TRUE(common::onPageThread());
        // Starts as true, so a false afterwards must come from the other thread.
        bool elsewhere = true;
        std::thread other([&elsewhere] {
            elsewhere = common::onPageThread();
            // Any other thread may wait.
            common::assertMayWait("another thread's wait");
        });
        other.join();
        EXPECT_FALSE(elsewhere);
    }
    EXPECT_FALSE(common::onPageThread());
}

} // namespace
