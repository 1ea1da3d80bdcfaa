/*
 * Feeds readNumber well-formed, broken and overflowing texts and compares the signed 32-bit
 * results.
 */
#include "skin/NumberRule.h"

#include <gtest/gtest.h>

namespace {

struct NumberCase
{
    const char16_t* text;
    std::int32_t value;
};
class ReadNumberTest : public ::testing::TestWithParam<NumberCase>
{};

TEST_P(ReadNumberTest, ReadsOctalHexOrDecimalAndStopsAtTheFirstMisfit)
{
    EXPECT_EQ(GetParam().value, skin::readNumber(GetParam().text));
}

// Values wrap modulo 2^32: 4294967297 is 2^32 + 1 and reads 1, and the nine digits of 0x1FFFFFFFF
// keep their low 32 bits, which are -1. The smallest value is written as -2147483647 - 1 because
// 2147483648 does not fit in an int.
INSTANTIATE_TEST_SUITE_P(Texts, ReadNumberTest,
                         ::testing::Values(NumberCase{u"010", 8}, NumberCase{u"0377", 255}, NumberCase{u"0x1F", 31},
                                           NumberCase{u"0X1f", 31}, NumberCase{u"0x0000FF", 255},
                                           NumberCase{u"-12", -12}, NumberCase{u"12abc", 12}, NumberCase{u"08", 8},
                                           NumberCase{u"0789", 7}, NumberCase{u"0", 0}, NumberCase{u"0x", 0},
                                           NumberCase{u"abc", 0}, NumberCase{u"", 0}, NumberCase{u"-", 0},
                                           NumberCase{u"+5", 0}, NumberCase{u"-0x10", 0}, NumberCase{u" 5", 0},
                                           NumberCase{u"2147483647", 2147483647},
                                           NumberCase{u"2147483648", -2147483647 - 1}, NumberCase{u"4294967297", 1},
                                           NumberCase{u"0xFFFFFFFF", -1}, NumberCase{u"0x1FFFFFFFF", -1},
                                           NumberCase{u"-2147483648", -2147483647 - 1}));

} // namespace
