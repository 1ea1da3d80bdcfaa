#include "updatemodule/ModuleText.h"

#include <gtest/gtest.h>

namespace {

using updatemodule::parseDecimal;

struct DecimalCase
{
    const wchar_t* text;
    bool valid;
    std::int64_t value;
};

class DecimalParseTest : public ::testing::TestWithParam<DecimalCase>
{};

TEST_P(DecimalParseTest, TakesAnOptionalMinusAndDigitsOnly)
{
    const auto parsed = parseDecimal(std::wstring(GetParam().text));
    ASSERT_EQ(GetParam().valid, parsed.has_value()) << GetParam().text;
    if (parsed)
    {
        EXPECT_EQ(GetParam().value, *parsed);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, DecimalParseTest,
                         ::testing::Values(DecimalCase{L"-12", true, -12}, DecimalCase{L"12a", false, 0},
                                           DecimalCase{L"1234567890123456789012", false, 0},
                                           DecimalCase{L"  42\n", true, 42}, DecimalCase{L"0", true, 0},
                                           DecimalCase{L"", false, 0}, DecimalCase{L"-", false, 0},
                                           DecimalCase{L"+5", false, 0}, DecimalCase{L"1 2", false, 0},
                                           DecimalCase{L"99999999999999999999", false, 0},
                                           DecimalCase{L"-9223372036854775808", true, INT64_MIN}));

TEST(ModuleTextTest, LogBytesMapCyrillicToTheRussianCodePage)
{
    std::string bytes = "x";
    updatemodule::appendLogBytes(bytes, std::wstring(L"\u0410\u044F\u0401\u0451a") + wchar_t(0x4101));
    EXPECT_EQ(std::string("x\xC0\xFF\xA8\xB8"
                          "a\x01",
                          7),
              bytes);
}

TEST(ModuleTextTest, LowerCaseTouchesLatinAndCyrillicCapitalsOnly)
{
    EXPECT_EQ(L"abc\u0430\u044F\u0401\u00C9", updatemodule::lowerCase(L"AbC\u0410\u042F\u0401\u00C9"));
    EXPECT_TRUE(updatemodule::equalNoCase(L"Data\\\u0424\u0430\u0439\u043B", L"DATA\\\u0444\u0410\u0419\u041B"));
    EXPECT_TRUE(updatemodule::NoCaseLess()(L"a", L"B"));
    EXPECT_FALSE(updatemodule::NoCaseLess()(L"B", L"a"));
}

TEST(ModuleTextTest, SmallConversionsFollowTheirRules)
{
    EXPECT_EQ("0", updatemodule::hexText(0));
    EXPECT_EQ("1f", updatemodule::hexText(31));
    EXPECT_EQ("x", updatemodule::trim(std::string("\0 x\n", 4)));
}

struct PathCase
{
    const wchar_t* path;
    bool safe;
};

class SafePathTest : public ::testing::TestWithParam<PathCase>
{};

TEST_P(SafePathTest, KeepsNamesInsideTheirFolder)
{
    EXPECT_EQ(GetParam().safe, updatemodule::isSafeRelativePath(GetParam().path)) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Paths, SafePathTest,
                         ::testing::Values(PathCase{L"data\\x.bin", true}, PathCase{L"data/sub/x y.bin", true},
                                           PathCase{L"..x\\y..", true}, PathCase{L"..\\x", false},
                                           PathCase{L"a\\..\\..\\x", false}, PathCase{L"a\\.\\x", false},
                                           PathCase{L"C:\\x", false}, PathCase{L"\\x", false}, PathCase{L"/x", false},
                                           PathCase{L"a:b", false}, PathCase{L"a\\\\b", false}, PathCase{L"a\\", false},
                                           PathCase{L"a\tb", false}, PathCase{L"a\x7f", false}, PathCase{L"", false}));

} // namespace
