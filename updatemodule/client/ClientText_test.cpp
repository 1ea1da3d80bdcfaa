/*
 * Checks the text helpers on fixed inputs with exact expected results. The conversions run both
 * ways over one table, and malformed UTF-8, which has no way back, gets a test of its own.
 */
#include "updatemodule/client/ClientText.h"

#include <gtest/gtest.h>

namespace {

// One text in both encodings; name is printed on a failure to tell which row broke.
struct ConversionCase
{
    const char* name;
    std::wstring wide;
    std::string utf8;
};

TEST(ClientTextTest, ConvertsBetweenCodePointsAndUtf8BothWays)
{
    const ConversionCase cases[] = {
        {"ascii", L"abc", "abc"},
        {"two bytes", L"\u0424\u0430", "\xD0\xA4\xD0\xB0"},
        {"three bytes", L"\u20AC", "\xE2\x82\xAC"},
        {"four bytes", L"\U0001F600", "\xF0\x9F\x98\x80"},
        {"empty", L"", ""},
    };
    for (const ConversionCase& c : cases)
    {
        EXPECT_EQ(c.utf8, updateclient::wideToUtf8(c.wide)) << c.name;
        EXPECT_EQ(c.wide, updateclient::utf8ToWide(c.utf8)) << c.name;
    }
}

TEST(ClientTextTest, ASequenceCutShortEndsTheTextAndABadByteIsReplaced)
{
    // E2 calls for two followers and one is left, so the conversion stops and adds no U+FFFD.
    EXPECT_EQ(L"ab", updateclient::utf8ToWide("ab\xE2\x82"));
    // The literal is split because a hex escape swallows every hex digit after it, and "b" is one.
    EXPECT_EQ(L"a\uFFFDb", updateclient::utf8ToWide("a\xFF"
                                                    "b"));
}

TEST(ClientTextTest, TheTimestampPutsTheDayBeforeTheMonthWithoutLeadingZeros)
{
    // 5 March 2024, 07:08:09 UTC.
    EXPECT_EQ(L"2024_5_3_7_8_9", updateclient::timestampText(1709622489));
}

TEST(ClientTextTest, MessageLinesBecomeOneLineWithSingleSemicolons)
{
    // Each CR LF pair first turns into ";;" and then into ";", and the one at the end of the text
    // stays.
    EXPECT_EQ(L"first;second;", updateclient::joinMessageLines(L"first\r\nsecond\r\n"));
    EXPECT_EQ(L"a;b", updateclient::joinMessageLines(L"a;;;\n\nb"));
}

TEST(ClientTextTest, OnlyAPlainNameIsAVersion)
{
    for (const char* good : {"5.1", "1.0.2_beta-3", "v2"})
        EXPECT_TRUE(updateclient::isPlainVersionName(good)) << good;
    // Apart from the empty and dots-only values, each of these holds a character outside the
    // allowed set, such as a slash, a space, "?", "%" or "#".
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "1.0?x=1", "1 0", "http://evil/", "1%2F0", "a#b"})
        EXPECT_FALSE(updateclient::isPlainVersionName(bad)) << bad;
}

} // namespace
