/*
 * Tests the timer and the scope logger built for working times, on a fake clock that moves only
 * when a test advances it, so that exact values can be expected. The text of a span is checked by
 * table without any clock, and one test then follows a span from scope to log line.
 */
#include "updater/app/HiresTimer.h"
#include "updater/app/ScopedTimeCalculator.h"
#include "updater/app/testing/ProgressTestSupport.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(HiresTimerTest, CountsOnlyTheRunningPeriods)
{
    ScopedFakeClock clock;
    HiresTimer timer;
    clock.advance(1000);
    EXPECT_EQ(0, timer.elapsed());

    timer.resume();
    clock.advance(1500);
    EXPECT_EQ(1500, timer.elapsed());
    timer.pause();
    clock.advance(10000);
    EXPECT_EQ(1500, timer.elapsed());

    timer.resume();
    timer.resume(); // a second resume does not restart the period
    clock.advance(250);
    // 1500 from the first period plus 250 from the second; the 10000 passed while paused are left
    // out.
    EXPECT_EQ(1750, timer.elapsed());
    timer.pause();
    timer.pause();
    EXPECT_EQ(1750, timer.elapsed());
}

TEST(HiresTimerTest, AClockThatCannotBeReadGivesZeroAfterFourAttempts)
{
    ScopedFakeClock clock;
    clock.setFailing(true);
    // The count of reads is shared by all fake clocks, so the test compares the difference and not
    // the count itself.
    const std::int64_t before = ScopedFakeClock::reads();
    EXPECT_EQ(0, HiresTimer::now());
    EXPECT_EQ(4, ScopedFakeClock::reads() - before);
}

struct WorkingTimeCase
{
    std::int64_t seconds;
    const char* text;
};
class WorkingTimeTest : public ::testing::TestWithParam<WorkingTimeCase>
{};

TEST_P(WorkingTimeTest, NamesTheNonZeroPartsAndTheTotalAboveAMinute)
{
    EXPECT_EQ(GetParam().text, ScopedTimeCalculator::workingTimeText("Work", GetParam().seconds));
}

// Zero hours and minutes are left out but seconds are always named, as 7200 shows. The total
// appears only above 60, so 60 has none and 61 has one. 3725 is 3600 + 2 * 60 + 5.
INSTANTIATE_TEST_SUITE_P(
    Spans, WorkingTimeTest,
    ::testing::Values(WorkingTimeCase{0, "Work time: 0 seconds."}, WorkingTimeCase{30, "Work time: 30 seconds."},
                      WorkingTimeCase{60, "Work time: 1 minutes, 0 seconds."},
                      WorkingTimeCase{61, "Work time: 1 minutes, 1 seconds. Total 61 seconds."},
                      WorkingTimeCase{3725, "Work time: 1 hours, 2 minutes, 5 seconds. Total 3725 seconds."},
                      WorkingTimeCase{7200, "Work time: 2 hours, 0 seconds. Total 7200 seconds."}));

TEST(ScopedTimeCalculatorTest, LogsTheScopesSpanWhenItEnds)
{
    ScopedFakeClock clock;
    Poco::Logger& logger = Poco::Logger::get("test.ScopedTimeCalculator");
    LogCapture capture(logger);
    {
        ScopedTimeCalculator calculator(logger, "Application working");
        // The clock advances in milliseconds; the extra 400 must be dropped, not rounded into the
        // seconds.
        clock.advance(3725 * 1000 + 400);
    }
    const std::vector<std::string> lines = capture.texts(Poco::Message::PRIO_INFORMATION);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Application working time: 1 hours, 2 minutes, 5 seconds. Total 3725 seconds.", lines[0]);
}

} // namespace
