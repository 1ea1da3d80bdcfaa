/*
 * Checks the conversions between UTF-8, UTF-16 and wide strings against tables of literal values.
 * Well-formed texts run in both directions, so each row must survive the round trip unchanged.
 * Ill-formed input runs one way only, because U+FFFD takes the place of the bad part and the
 * original cannot be recovered. Each table feeds a parameterised fixture, and its name field
 * becomes the suffix of the generated test name.
 */
#include "common/TextConversion.h"

#include <gtest/gtest.h>

namespace {

// One well-formed text in its three encodings. The name goes into the test name, so it must be
// unique in the table and hold only letters, digits and underscores.
struct TextCase
{
    const char* name;
    std::string utf8;
    std::u16string utf16;
    std::wstring wide;
};

class TextConversionTest : public ::testing::TestWithParam<TextCase>
{};

// U+1F600 shows the pair arithmetic: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
// 0xD83D and whose lower ten bits 0x200 give 0xDE00.
TEST_P(TextConversionTest, Utf16HasSurrogatePairsOutsideTheBasicPlane)
{
    EXPECT_EQ(GetParam().utf16, common::toUtf16(GetParam().utf8));
    EXPECT_EQ(GetParam().utf8, common::toUtf8(GetParam().utf16));
}

// The expected values need a wchar_t that can hold 0x10FFFF, as on Linux, where one unit holds a
// whole character.
TEST_P(TextConversionTest, WideHasOneUnitPerCharacter)
{
    EXPECT_EQ(GetParam().wide, common::toWide(GetParam().utf8));
    EXPECT_EQ(GetParam().utf8, common::toUtf8(GetParam().wide));
    // The functions in Utilities must agree with those in common on the same texts.
    EXPECT_EQ(GetParam().wide, Utilities::toWide(GetParam().utf8));
    EXPECT_EQ(GetParam().utf8, Utilities::toUtf8(GetParam().wide));
}

// A literal is split where a hex escape precedes a letter such as 'e' or 'b', since the escape
// would otherwise swallow it as another hex digit. Braced numbers are single units, so a list of
// two is two units and not a count and a fill character.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextConversionTest,
    ::testing::Values(TextCase{"Empty", "", u"", L""},
                      TextCase{"Ascii", "C:\\Games\\Foo 1.txt", u"C:\\Games\\Foo 1.txt", L"C:\\Games\\Foo 1.txt"},
                      TextCase{"Latin",
                               "Gr\xC3\xB6\xC3\x9F"
                               "e",
                               {0x47, 0x72, 0xF6, 0xDF, 0x65},
                               {0x47, 0x72, 0xF6, 0xDF, 0x65}},
                      TextCase{"Cyrillic", "\xD0\x9C\xD0\xB8\xD1\x80", {0x41C, 0x438, 0x440}, {0x41C, 0x438, 0x440}},
                      TextCase{"ThreeByteForms", "\xE4\xB8\xAD\xEF\xBF\xBD", {0x4E2D, 0xFFFD}, {0x4E2D, 0xFFFD}},
                      TextCase{"OutsideTheBasicPlane",
                               "a\xF0\x9F\x98\x80"
                               "b",
                               {0x61, 0xD83D, 0xDE00, 0x62},
                               {0x61, static_cast<wchar_t>(0x1F600), 0x62}},
                      TextCase{
                          "HighestCharacter", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, {static_cast<wchar_t>(0x10FFFF)}}),
    [](const ::testing::TestParamInfo<TextCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct IllFormedCase
{
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

class IllFormedUtf8Test : public ::testing::TestWithParam<IllFormedCase>
{};

TEST_P(IllFormedUtf8Test, BecomesReplacementCharactersAndKeepsTheRest)
{
    EXPECT_EQ(GetParam().utf16, common::toUtf16(GetParam().utf8));
    // Copying unit by unit gives the right wide text only while the expected UTF-16 holds no
    // surrogate pairs; a row with a character above 0xFFFF would need its own wide field.
    EXPECT_EQ(std::wstring(GetParam().utf16.begin(), GetParam().utf16.end()), common::toWide(GetParam().utf8));
}

// The number of U+FFFD depends on how far a sequence was valid. E4 B8 is a correct start cut short
// and gives one. C0 can never start a character, ED cannot be followed by A0, nor F4 by 90, so
// there each byte gives its own: two, three and four.
INSTANTIATE_TEST_SUITE_P(
    Bytes, IllFormedUtf8Test,
    ::testing::Values(IllFormedCase{"StrayByte",
                                    "a\xFF"
                                    "b",
                                    {0x61, 0xFFFD, 0x62}},
                      IllFormedCase{"TruncatedAtTheEnd", "a\xE4\xB8", {0x61, 0xFFFD}},
                      IllFormedCase{"TruncatedInTheMiddle",
                                    "a\xE4\xB8"
                                    "b",
                                    {0x61, 0xFFFD, 0x62}},
                      IllFormedCase{"Overlong",
                                    "\xC0\xAF"
                                    "b",
                                    {0xFFFD, 0xFFFD, 0x62}},
                      IllFormedCase{"EncodedSurrogate",
                                    "a\xED\xA0\x80"
                                    "b",
                                    {0x61, 0xFFFD, 0xFFFD, 0xFFFD, 0x62}},
                      IllFormedCase{"AboveTheLastCharacter", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}}),
    [](const ::testing::TestParamInfo<IllFormedCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct IllFormedWideCase
{
    const char* name;
    std::u16string utf16;
    std::wstring wide;
    std::string utf8;
};

class IllFormedWideTest : public ::testing::TestWithParam<IllFormedWideCase>
{};

// Both source forms must give the same UTF-8, so a surrogate value stored alone in a wide unit is
// replaced too, not encoded as three bytes.
TEST_P(IllFormedWideTest, BecomesReplacementCharactersAndKeepsTheRest)
{
    EXPECT_EQ(GetParam().utf8, common::toUtf8(GetParam().utf16));
    EXPECT_EQ(GetParam().utf8, common::toUtf8(GetParam().wide));
}

// A low surrogate before a high one forms no pair, so the swapped row gives two replacements, EF
// BF BD each, and the 'b' after them survives.
INSTANTIATE_TEST_SUITE_P(
    Units, IllFormedWideTest,
    ::testing::Values(IllFormedWideCase{"LoneHighSurrogate",
                                        {0x61, 0xD800, 0x62},
                                        {0x61, 0xD800, 0x62},
                                        "a\xEF\xBF\xBD"
                                        "b"},
                      IllFormedWideCase{"LoneLowSurrogateAtTheEnd", {0x61, 0xDC00}, {0x61, 0xDC00}, "a\xEF\xBF\xBD"},
                      IllFormedWideCase{"SwappedPair",
                                        {0xDE00, 0xD83D, 0x62},
                                        {0xDE00, 0xD83D, 0x62},
                                        "\xEF\xBF\xBD\xEF\xBF\xBD"
                                        "b"}),
    [](const ::testing::TestParamInfo<IllFormedWideCase>& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
