#include "updatemodule/ModuleSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using updatemodule::ModuleSettings;

struct TotalLimitCase
{
    const char* name;
    int given;
    bool restarts;
};

class TotalMaxSpeedTest : public ::testing::TestWithParam<TotalLimitCase>
{
protected:
    void TearDown() override { ModuleSettings::instance().setTotalMaxSpeed(-1); }
};

// 4 MB counted at once read as a speed far above 1000 KB/s; after a restart, 1000 bytes in
// 200 ms read as about 5 KB/s.
TEST_P(TotalMaxSpeedTest, StoresTheValueAndRestartsTheMeasurementUnlessMinusOne)
{
    ModuleSettings& settings = ModuleSettings::instance();
    settings.setTotalMaxSpeed(100000);
    settings.setTotalMaxSpeed(-1);
    settings.count(4000000);
    settings.count(0);
    ASSERT_GT(settings.currentTotalSpeed(), 10000.0f);

    settings.setTotalMaxSpeed(GetParam().given);
    EXPECT_EQ(GetParam().given, settings.totalMaxSpeed());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    settings.count(1000);
    settings.count(0);
    if (GetParam().restarts)
        EXPECT_LT(settings.currentTotalSpeed(), 100.0f);
    else
        EXPECT_GT(settings.currentTotalSpeed(), 1000.0f);
}

INSTANTIATE_TEST_SUITE_P(Values, TotalMaxSpeedTest,
                         ::testing::Values(TotalLimitCase{"Zero", 0, true}, TotalLimitCase{"Limit", 250, true},
                                           TotalLimitCase{"Negative", -7, true}, TotalLimitCase{"MinusOne", -1, false}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
