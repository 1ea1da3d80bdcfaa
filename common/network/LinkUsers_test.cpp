#include "common/network/LinkUsers.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using common::network::RefusalLog;
using namespace std::chrono_literals;

// One step of a door's life: a refusal of the user (unknownUser: one whose user is not known)
// or the door's flush, at a time in milliseconds from the start.
struct Step
{
    int atMs;
    bool flush = false;
    std::optional<unsigned> uid = std::nullopt;
};

Step refusal(int atMs, std::optional<unsigned> uid)
{
    return Step{atMs, false, uid};
}

Step flush(int atMs)
{
    return Step{atMs, true};
}

constexpr std::optional<unsigned> kUnknown;
const std::string kFirst4242 = "connection REFUSED: a process of user 4242 may not connect";
const std::string kFirstUnknown = "connection REFUSED: the user of the connecting process is unknown";

struct RefusalCase
{
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
    // The due time of the next count after the last step, in ms; -1 when nothing is owed.
    int dueMs;
};

class RefusalLogTest : public ::testing::TestWithParam<RefusalCase>
{};

TEST_P(RefusalLogTest, TellsTheFirstRefusalThenCountsAtMostOnceAnInterval)
{
    Poco::Logger& logger = Poco::Logger::get("test.refusals");
    LogCapture log(logger);
    RefusalLog refusals(logger, 1s);
    const auto start = RefusalLog::Clock::now();
    for (const Step& step : GetParam().steps)
    {
        const auto at = start + std::chrono::milliseconds(step.atMs);
        if (step.flush)
            refusals.flush(at);
        else
            refusals.refused(step.uid, at);
    }
    EXPECT_EQ(GetParam().lines, log.texts(Poco::Message::PRIO_ERROR));
    const auto due = refusals.nextDue();
    if (GetParam().dueMs < 0)
        EXPECT_EQ(RefusalLog::Clock::time_point::max(), due);
    else
        EXPECT_EQ(start + std::chrono::milliseconds(GetParam().dueMs), due);
}

INSTANTIATE_TEST_SUITE_P(
    Storms, RefusalLogTest,
    ::testing::Values(
        RefusalCase{"OneRefusalIsLoggedAsItComes", {refusal(0, 4242)}, {kFirst4242}, -1},
        RefusalCase{"AStormIsCountedAndToldByTheNextRefusalAfterAnInterval",
                    {refusal(0, 4242), refusal(10, 4242), refusal(500, 4242), refusal(1000, 4242), refusal(1100, 4242)},
                    {kFirst4242, "3 more connections of user 4242 refused"},
                    2000},
        RefusalCase{"TheDoorsFlushTellsWhatTheLastSecondLeft",
                    {refusal(0, 4242), refusal(10, 4242), refusal(20, 4242), flush(999), flush(1000)},
                    {kFirst4242, "2 more connections of user 4242 refused"},
                    -1},
        RefusalCase{"UsersAndUnknownPeersAreCountedApart",
                    {refusal(0, 4242), refusal(1, kUnknown), refusal(2, 4243), refusal(3, kUnknown),
                     refusal(4, kUnknown), refusal(5, 4242), flush(1004)},
                    {kFirst4242, kFirstUnknown, "connection REFUSED: a process of user 4243 may not connect",
                     "2 more connections of unknown users refused", "1 more connections of user 4242 refused"},
                    -1},
        RefusalCase{
            "AUserQuietForAnIntervalIsLoggedInFullAgain",
            {refusal(0, 4242), refusal(100, 4242), flush(1100), refusal(2100, 4242), flush(5000), refusal(5001, 4242)},
            {kFirst4242, "1 more connections of user 4242 refused", kFirst4242, kFirst4242},
            -1},
        RefusalCase{"NoCountIsToldBeforeItsInterval",
                    {refusal(0, 4242), refusal(100, 4242), flush(500), refusal(999, 4242)},
                    {kFirst4242},
                    1000}),
    [](const ::testing::TestParamInfo<RefusalCase>& paramInfo) { return paramInfo.param.name; });

TEST(RefusalLogTest, FlushAllTellsEveryCountLeft)
{
    Poco::Logger& logger = Poco::Logger::get("test.refusals");
    LogCapture log(logger);
    RefusalLog refusals(logger, 1s);
    refusals.refused(4242);
    refusals.refused(4242);
    refusals.refused(kUnknown);
    refusals.flushAll();
    EXPECT_EQ((std::vector<std::string>{kFirst4242, kFirstUnknown, "1 more connections of user 4242 refused"}),
              log.texts(Poco::Message::PRIO_ERROR));
    EXPECT_EQ(RefusalLog::Clock::time_point::max(), refusals.nextDue());
}

} // namespace
