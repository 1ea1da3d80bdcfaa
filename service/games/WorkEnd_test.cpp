/*
 * Drives one piece of work through its starts and ends, first step by step in a single thread,
 * then with its own end and the stop racing in two threads.
 */
#include "service/games/WorkEnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using service::WorkEnd;

// Each start is ended by one of its own end and the stop, whichever comes first; work not under
// way is no stop's.
TEST(WorkEndTest, EachStartIsEndedByTheFirstOfItsOwnEndAndTheStop)
{
    WorkEnd work;
    EXPECT_FALSE(work.endByStop()) << "nothing started";

    work.start();
    EXPECT_TRUE(work.endByStop());
    EXPECT_FALSE(work.endByStop()) << "told once";
    EXPECT_FALSE(work.endByItself()) << "the stop came first";
    work.finish();

    // The same object serves again after finish, and the stop that ended the first start has no
    // hold on this one.
    work.start();
    EXPECT_TRUE(work.endByItself());
    EXPECT_TRUE(work.endByItself()) << "its own end may be asked again";
    EXPECT_FALSE(work.endByStop()) << "it ended before the stop";
    work.finish();

    work.start();
    work.finish();
    EXPECT_FALSE(work.endByStop()) << "over before the stop";
    // Finishing leaves the count alone, so all three starts are still in it.
    EXPECT_EQ(3u, work.starts());
}

TEST(WorkEndTest, ARaceOfTheTwoEndsHasOneWinner)
{
    for (int round = 0; round < 2000; ++round)
    {
        WorkEnd work;
        work.start();
        // Holds the stop thread until this one is ready, so that the two ends meet as closely as
        // possible.
        std::atomic<bool> go{false};
        bool stopped = false;
        std::thread stop([&] {
            while (!go)
                std::this_thread::yield();
            stopped = work.endByStop();
        });
        go = true;
        const bool itself = work.endByItself();
        // The join comes before the comparison because stopped is a plain bool written by the
        // other thread.
        stop.join();
        // Two different answers mean that exactly one side ended the work.
        ASSERT_NE(itself, stopped) << "round " << round;
    }
}

} // namespace
