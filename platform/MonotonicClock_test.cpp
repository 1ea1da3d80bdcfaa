/*
 * Checks the order of real readings, then swaps in a constant source and puts the system clock
 * back.
 */
#include "platform/MonotonicClock.h"

#include <gtest/gtest.h>

namespace {

bool fixedClock(std::int64_t& nanoseconds)
{
    nanoseconds = 42;
    return true;
}

TEST(MonotonicClockTest, NeverGoesBackAndCanBeReplacedForTests)
{
    std::int64_t first = 0;
    std::int64_t second = 0;
    ASSERT_TRUE(platform::readMonotonicClock(first));
    ASSERT_TRUE(platform::readMonotonicClock(second));
    // Two quick readings may be equal, so equality passes.
    EXPECT_GE(second, first);

    const platform::MonotonicClockSource previous = platform::setMonotonicClockSource(&fixedClock);
    EXPECT_EQ(nullptr, previous);
    std::int64_t replaced = 0;
    ASSERT_TRUE(platform::readMonotonicClock(replaced));
    EXPECT_EQ(42, replaced);

    // Passing the earlier null back selects the system clock and returns the source being removed.
    EXPECT_EQ(&fixedClock, platform::setMonotonicClockSource(previous));
    std::int64_t restored = 0;
    ASSERT_TRUE(platform::readMonotonicClock(restored));
    EXPECT_GE(restored, second);
}

} // namespace
