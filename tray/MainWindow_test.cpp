#include "tray/MainWindow.h"

#include <gtest/gtest.h>

namespace {

struct TimeoutCase
{
    int balloon;
    int notice;
};

class NoticeTimeoutTest : public ::testing::TestWithParam<TimeoutCase>
{};

// The service's 10 would close a notice at once; the shell holds balloons to 10..30 s.
TEST_P(NoticeTimeoutTest, IsHeldBetweenTenAndThirtySeconds)
{
    EXPECT_EQ(GetParam().notice, CMainWnd::notificationTimeout(GetParam().balloon));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, NoticeTimeoutTest,
                         ::testing::Values(TimeoutCase{10, 10000}, TimeoutCase{0, 10000}, TimeoutCase{-1, 10000},
                                           TimeoutCase{5000, 10000}, TimeoutCase{15000, 15000},
                                           TimeoutCase{60000, 30000}));

} // namespace
