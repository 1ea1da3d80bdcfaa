/*
 * Checks the text both printers render before a task exists and which printer class each name
 * yields.
 */
#include "updater/app/ProgressPrinters.h"

#include "updater/app/BriefProgress.h"
#include "updater/app/DetailedProgress.h"
#include "updater/app/testing/ProgressTestSupport.h"

#include <gtest/gtest.h>

namespace {

using Patcher::BriefProgress;
using Patcher::DetailedProgress;

class ProgressPrintersTest : public ::testing::Test
{
protected:
    // The framework builds a new fixture for each test, so no test inherits another's clock.
    ScopedFakeClock clock_;
};

TEST_F(ProgressPrintersTest, BeforeAnyTaskBothPrintersSayPreparing)
{
    BriefProgress brief(1000);
    DetailedProgress detailed(1000);
    EXPECT_EQ("Preparing...", brief.renderBlock(brief.percent(), 80));
    EXPECT_EQ("Preparing...", detailed.renderBlock(detailed.percent(), 80));
}

TEST_F(ProgressPrintersTest, TheNameChoosesThePrinter)
{
    // The raw pointer comes from a temporary that lives until the end of the statement, long
    // enough for the cast.
    EXPECT_NE(nullptr, dynamic_cast<BriefProgress*>(Patcher::createProgressPrinter("brief", 10, "").get()));
    EXPECT_NE(nullptr, dynamic_cast<DetailedProgress*>(Patcher::createProgressPrinter("detailed", 10, "").get()));
    EXPECT_NE(nullptr, Patcher::createProgressPrinter("dummy", 10, "").get());
    // "none" and an empty name yield no printer, whereas "dummy" yields an object.
    EXPECT_EQ(nullptr, Patcher::createProgressPrinter("none", 10, "").get());
    EXPECT_EQ(nullptr, Patcher::createProgressPrinter("", 10, "").get());
}

} // namespace
