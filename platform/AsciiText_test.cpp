/*
 * Compares the string overload of asciiLower, and through it the one for single characters, with a
 * table of texts and expected results.
 */
#include "platform/AsciiText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LowerCase
{
    std::string text;
    std::string lower;
};

class AsciiLowerTest : public ::testing::TestWithParam<LowerCase>
{};

TEST_P(AsciiLowerTest, ChangesOnlyTheLettersAToZ)
{
    EXPECT_EQ(GetParam().lower, platform::asciiLower(GetParam().text));
}

// The last case gives the length 3 because a string built from the bare literal would end at its
// zero byte. In "\xC4X" the escape stops before X, which is no hex digit.
INSTANTIATE_TEST_SUITE_P(Texts, AsciiLowerTest,
                         ::testing::Values(LowerCase{"", ""}, LowerCase{"Zelvo-UI.EXE", "zelvo-ui.exe"},
                                           LowerCase{"AZ az 09", "az az 09"},
                                           // The neighbours of the letters: '@' before 'A', '[' after 'Z'.
                                           LowerCase{"@[`{", "@[`{"},
                                           // UTF-8 "ÄÖ" and Latin-1 "Ä" (0xC4) stay byte for byte.
                                           LowerCase{"\xC3\x84\xC3\x96", "\xC3\x84\xC3\x96"},
                                           LowerCase{"\xC4X", "\xC4x"},
                                           LowerCase{std::string("A\0B", 3), std::string("a\0b", 3)}));

} // namespace
