/*
 * Pins the exact texts of the console helpers with tables of inputs and expected strings, one
 * parameterized test for each formatter and one for both cuts. The rows sit on the edges where the
 * output changes form: a unit being reached, a minute or hour filling up, a banner that just fits.
 * Rows with multi-byte characters show that lengths are counted in characters.
 */
#include "updater/app/TextFormat.h"

#include <gtest/gtest.h>

namespace {

struct SizeCase
{
    std::int64_t bytes;
    const char* text;
};
class FormatSizeTest : public ::testing::TestWithParam<SizeCase>
{};

TEST_P(FormatSizeTest, UsesTheLargestBinaryUnitThatReachesOne)
{
    EXPECT_EQ(GetParam().text, Patcher::formatSize(GetParam().bytes));
}

// 1048575 is one byte short of a megabyte, so it stays in KB although it rounds to 1024.00. GB is
// the largest unit, so 5 * 1024 GB is shown as 5120.00 GB.
INSTANTIATE_TEST_SUITE_P(Units, FormatSizeTest,
                         ::testing::Values(SizeCase{0, "0 B"}, SizeCase{1023, "1023 B"}, SizeCase{1024, "1.00 KB"},
                                           SizeCase{1536, "1.50 KB"}, SizeCase{1048575, "1024.00 KB"},
                                           SizeCase{1048576, "1.00 MB"}, SizeCase{3LL << 30, "3.00 GB"},
                                           SizeCase{5LL << 40, "5120.00 GB"}));

struct SpeedCase
{
    std::int64_t bytesPerMillisecond;
    const char* text;
};
class FormatSpeedTest : public ::testing::TestWithParam<SpeedCase>
{};

TEST_P(FormatSpeedTest, ShowsTheRatePerSecond)
{
    EXPECT_EQ(GetParam().text, Patcher::formatSpeed(GetParam().bytesPerMillisecond));
}

// 1 byte per millisecond is 1000 bytes per second, still below 1 KB. 2048 gives 2048000 / 1048576
// = 1.95 MB. The largest input is limited before the multiplication and does not overflow.
INSTANTIATE_TEST_SUITE_P(Rates, FormatSpeedTest,
                         ::testing::Values(SpeedCase{0, "0 B/s"}, SpeedCase{1, "1000 B/s"},
                                           SpeedCase{2048, "1.95 MB/s"}, SpeedCase{INT64_MAX, "8589934592.00 GB/s"}));

struct DurationCase
{
    std::int64_t seconds;
    const char* text;
};
class FormatDurationTest : public ::testing::TestWithParam<DurationCase>
{};

TEST_P(FormatDurationTest, ShowsTheTwoLargestParts)
{
    EXPECT_EQ(GetParam().text, Patcher::formatDuration(GetParam().seconds));
}

// In 3700 the 40 seconds left after 1 h 1 m are dropped. 90000 seconds are 25 hours, shown as 1.
INSTANTIATE_TEST_SUITE_P(Spans, FormatDurationTest,
                         ::testing::Values(DurationCase{0, "0s"}, DurationCase{59, "59s"}, DurationCase{60, "1m 0s"},
                                           DurationCase{125, "2m 5s"}, DurationCase{3600, "1h, 0m"},
                                           DurationCase{3700, "1h, 1m"},
                                           // Hours are counted modulo a day.
                                           DurationCase{90000, "1h, 0m"}));

struct PercentCase
{
    int percent;
    const char* text;
};
class FormatPercentTest : public ::testing::TestWithParam<PercentCase>
{};

TEST_P(FormatPercentTest, IsRightAlignedInThreeColumns)
{
    EXPECT_EQ(GetParam().text, Patcher::formatPercent(GetParam().percent));
}

INSTANTIATE_TEST_SUITE_P(Values, FormatPercentTest,
                         ::testing::Values(PercentCase{0, "  0%"}, PercentCase{42, " 42%"}, PercentCase{100, "100%"}));

struct CenterCase
{
    const char* text;
    char fill;
    int width;
    const char* line;
};
class CenterTextTest : public ::testing::TestWithParam<CenterCase>
{};

TEST_P(CenterTextTest, PutsTheTextBetweenBlanksInTheMiddle)
{
    EXPECT_EQ(GetParam().line, Utilities::centerText(GetParam().text, GetParam().fill, GetParam().width));
}

// For "abc" in 10 the text's place is (10 - 3) / 2 = 3, which leaves 2 fills on the left and 3 on
// the right: an odd remainder goes to the right. For "abcdefg" the place is 1, so the left side
// has its blank and no fill. The empty text still gets both blanks. The last row has 3 characters
// in 5 bytes; counting bytes would make the line too short.
INSTANTIATE_TEST_SUITE_P(Banners, CenterTextTest,
                         ::testing::Values(CenterCase{"ab", '=', 10, "=== ab ==="},
                                           CenterCase{"abc", '=', 10, "== abc ==="},
                                           CenterCase{"abcdefg", '-', 10, " abcdefg -"},
                                           // Length + 2 reaches the width: unchanged.
                                           CenterCase{"abcdefgh", '=', 10, "abcdefgh"}, CenterCase{"", '*', 4, "*  *"},
                                           // Characters, not bytes, are counted.
                                           CenterCase{"\xC3\xA9t\xC3\xA9", '=', 9, "== \xC3\xA9t\xC3\xA9 =="}));

// first and last are the expected results of the two cuts for the same count.
struct CutCase
{
    const char* text;
    std::size_t count;
    const char* first;
    const char* last;
};
class CharacterCutTest : public ::testing::TestWithParam<CutCase>
{};

TEST_P(CharacterCutTest, NeverSplitsACharacter)
{
    EXPECT_EQ(GetParam().first, Utilities::firstCharacters(GetParam().text, GetParam().count));
    EXPECT_EQ(GetParam().last, Utilities::lastCharacters(GetParam().text, GetParam().count));
}

// A count above the length returns the whole text, and 0 returns nothing. The last text has
// characters of 2, 3, 4 and 1 bytes, so cutting after two of them means cutting after byte 5.
INSTANTIATE_TEST_SUITE_P(Texts, CharacterCutTest,
                         ::testing::Values(CutCase{"abcdef", 2, "ab", "ef"}, CutCase{"abc", 5, "abc", "abc"},
                                           CutCase{"abc", 0, "", ""},
                                           CutCase{"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80z", 2, "\xC3\xA4\xE2\x82\xAC",
                                                   "\xF0\x9F\x98\x80z"}));

} // namespace
