/*
 * Checks both readers with text they accept and text they refuse. The refusals are a table: each
 * row picks the reader by a flag and names the exception type and the exact message it must give.
 */
#include "common/NumberText.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

TEST(NumberTextTest, ReadsTheNumberAtTheStartLikeTheRuntime)
{
    EXPECT_EQ(44255, common::toInt(" 44255"));
    EXPECT_EQ(-7, common::toInt("-7 items"));
    // Reading stops at the point, so the result is 12, not a rounded 13.
    EXPECT_EQ(12, common::toInt("12.9"));
    EXPECT_DOUBLE_EQ(10.5, common::toDouble(" 10.50"));
    EXPECT_DOUBLE_EQ(1e3, common::toDouble("1e3%"));
}

struct RefusedCase
{
    const char* text;
    bool isDouble;
    bool outOfRange;
    const char* message;
};

class NumberTextRefusalTest : public ::testing::TestWithParam<RefusedCase>
{};

TEST_P(NumberTextRefusalTest, ThrowsTheRuntimesErrorWithItsText)
{
    const RefusedCase& refused = GetParam();
    const std::function<void()> read = [&] {
        // Both results are cast to void, which gives the two branches one type and drops the
        // value.
        refused.isDouble ? static_cast<void>(common::toDouble(refused.text))
                         : static_cast<void>(common::toInt(refused.text));
    };
    try
    {
        read();
        // Reached when nothing was thrown; without it a reader that accepts the text would pass.
        FAIL() << refused.text << " was read";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_TRUE(refused.outOfRange) << refused.text;
        EXPECT_STREQ(refused.message, e.what());
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_FALSE(refused.outOfRange) << refused.text;
        EXPECT_STREQ(refused.message, e.what());
    }
}

// -2147483649 is one below the smallest 32-bit int; 1e999 is past the largest double.
INSTANTIATE_TEST_SUITE_P(Texts, NumberTextRefusalTest,
                         ::testing::Values(RefusedCase{"x", false, false, "invalid stoi argument"},
                                           RefusedCase{"", false, false, "invalid stoi argument"},
                                           RefusedCase{"99999999999", false, true, "stoi argument out of range"},
                                           RefusedCase{"-2147483649", false, true, "stoi argument out of range"},
                                           RefusedCase{"abc", true, false, "invalid stod argument"},
                                           RefusedCase{"1e999", true, true, "stod argument out of range"}));

} // namespace
