#include "updatemodule/SpeedGovernor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using updatemodule::SpeedRule;

struct Step
{
    int mode;
    std::int64_t second;
    float speed;
    int limit; // 0: left as it is
};

struct RuleCase
{
    const char* name;
    std::vector<Step> steps;
};

class SpeedRuleTest : public ::testing::TestWithParam<RuleCase>
{};

TEST_P(SpeedRuleTest, AlternatesTwentySecondsFreeWithTwoMinutesThrottled)
{
    SpeedRule rule;
    for (const Step& step : GetParam().steps)
        EXPECT_EQ(step.limit, rule.step(step.mode, step.second, step.speed)) << "at second " << step.second;
}

INSTANTIATE_TEST_SUITE_P(Modes, SpeedRuleTest,
                         ::testing::Values(RuleCase{"HalfAfterTwentySecondsThenFreeAgain",
                                                    {{2, 0, 800, -1},
                                                     {2, 19, 800, 0},
                                                     {2, 20, 800, 400},
                                                     {2, 139, 10, 0},
                                                     {2, 140, 10, 0},
                                                     {2, 141, 10, -1},
                                                     {2, 161, 1000, 500}}},
                                           RuleCase{"QuarterNeverBelowFour", {{4, 0, 8, -1}, {4, 20, 8, 4}}},
                                           RuleCase{"ModeZeroLiftsTheLimitAtEveryStep",
                                                    {{0, 0, 500, -1},
                                                     {0, 5, 500, -1},
                                                     {2, 6, 500, -1},
                                                     {2, 7, 500, 0},
                                                     {2, 26, 500, 250},
                                                     {0, 27, 500, -1},
                                                     {0, 28, 500, -1}}}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(SpeedGovernorTest, StoppingWakesTheThreadInsteadOfWaitingForItsPeriod)
{
    const auto started = std::chrono::steady_clock::now();
    {
        updatemodule::SpeedGovernor governor;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
}

} // namespace
