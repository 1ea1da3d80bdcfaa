/*
 * Exercises the timer with real threads and short periods, counting calls in atomics. Expected
 * calls are awaited with linktest::eventually instead of a fixed sleep; sleeps serve to show that
 * no further call comes. Each counter is declared before its timer, so the timer's destructor ends
 * the thread while the counter still exists.
 */
#include "service/host/PeriodicTimer.h"

#include "common/network/testing/LinkTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(PeriodicTimerTest, CallsAtOnceThenEveryPeriod)
{
    std::atomic<int> calls{0};
    service::PeriodicTimer timer;
    timer.start(20ms, [&] { ++calls; });
    EXPECT_TRUE(linktest::eventually([&] { return calls >= 1; }));
    EXPECT_TRUE(linktest::eventually([&] { return calls >= 4; }));
    timer.stop();
    EXPECT_FALSE(timer.running());
}

TEST(PeriodicTimerTest, ACallThatThrowsEndsNeitherTheCallsNorTheThread)
{
    std::atomic<int> calls{0};
    service::PeriodicTimer timer;
    timer.start(5ms, [&] {
        ++calls;
        throw std::runtime_error("a failing check");
    });
    EXPECT_TRUE(linktest::eventually([&] { return calls >= 3; }));
    EXPECT_TRUE(timer.running());
}

// The stop of a timer whose calls and other threads keep restarting it: every stop returns, and
// no restart after it makes the timer call again.
TEST(PeriodicTimerTest, NoRestartHoldsAStopOrOutlivesIt)
{
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    service::PeriodicTimer timer;
    std::vector<std::thread> restarters;
    // These keep restarting through every start and stop, and also while the timer is stopped,
    // when a restart must have no effect.
    for (int i = 0; i < 3; ++i)
        restarters.emplace_back([&] {
            while (!done)
                timer.restart(1ms);
        });
    auto stops = std::async(std::launch::async, [&] {
        for (int round = 0; round < 300; ++round)
        {
            timer.start(1ms, [&] {
                ++calls;
                timer.restart(1ms);
            });
            // Pauses of 0 to 600 microseconds in steps of 100 (round 8 gives 100) move the stop to
            // different points around the 1 ms period.
            std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 100));
            timer.stop();
        }
    });
    const bool stopped = stops.wait_for(60s) == std::future_status::ready;
    const int afterStop = calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(afterStop, calls.load());
    // Set only after the 50 ms check, so the restarters were still hitting the stopped timer while
    // the count had to stand still.
    done = true;
    for (std::thread& restarter : restarters)
        restarter.join();
    // Asserted after the joins: returning earlier would destroy joinable threads, which terminates
    // the process.
    ASSERT_TRUE(stopped) << "a stop never returned";
    // Whether a round's tick ran before its stop depends on the scheduler; that the timer still
    // ticks after all those races does not.
    const int before = calls;
    timer.start(1ms, [&] { ++calls; });
    EXPECT_TRUE(linktest::eventually([&] { return calls > before; }));
    timer.stop();
}

TEST(PeriodicTimerTest, APeriodOfZeroCallsOnceUntilARestart)
{
    std::atomic<int> calls{0};
    service::PeriodicTimer timer;
    timer.start(0ms, [&] { ++calls; });
    ASSERT_TRUE(linktest::eventually([&] { return calls >= 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1, calls.load());
    timer.restart(5ms);
    EXPECT_TRUE(linktest::eventually([&] { return calls >= 3; }));
}

TEST(PeriodicTimerTest, AStoppedTimerStartsAgainButNotTwice)
{
    std::atomic<int> calls{0};
    service::PeriodicTimer timer;
    // With a period of one hour only the immediate first call of each start can occur, so a count
    // of 2 proves that the second start ran.
    timer.start(1h, [&] { ++calls; });
    EXPECT_THROW(timer.start(1h, [] {}), std::logic_error);
    ASSERT_TRUE(linktest::eventually([&] { return calls == 1; }));
    timer.stop();
    timer.start(1h, [&] { ++calls; });
    EXPECT_TRUE(linktest::eventually([&] { return calls == 2; }));
}

} // namespace
