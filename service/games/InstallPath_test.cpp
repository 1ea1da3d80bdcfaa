/*
 * Checks the path and brace helpers through tables of inputs with their expected results. The path
 * cases also look at the log, because one line per call, at a level that tells success from
 * refusal, is part of what callers get. The helpers keep no state, so the cases do not depend on
 * their order.
 */
#include "service/games/InstallPath.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PathCase
{
    std::wstring input;
    bool valid;
    std::wstring output; // only for valid ones
};

class NormalizeInstallPathTest : public ::testing::TestWithParam<PathCase>
{};

TEST_P(NormalizeInstallPathTest, GivesTheNormalFormOrRefusesWithOneErrorLine)
{
    LogCapture log;
    std::wstring output;
    EXPECT_EQ(GetParam().valid, Helper::NormalizeInstallPath(GetParam().input, output));
    if (GetParam().valid)
    {
        EXPECT_EQ(GetParam().output, output);
        EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_INFORMATION).size());
        EXPECT_TRUE(log.texts(Poco::Message::PRIO_ERROR).empty());
    }
    else
    {
        // The output is not compared here: a refused path can leave the part built before the bad
        // piece, such as "D:\Games\" for "D:\Games\..\x".
        EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
    }
}

// The last two cases sit on both sides of the length limit: 3 + 257 = 260 characters are refused,
// 3 + 256 = 259 pass. ".." is refused because the piece ends in a dot, and the server path because
// it does not start with a drive letter. "?" and "|" are outside the set of refused characters, so
// those paths come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Paths, NormalizeInstallPathTest,
    ::testing::Values(PathCase{L" c:/Games//My Game/ ", true, L"c:\\Games\\My Game\\"},
                      PathCase{L"D:\\Games\\New", true, L"D:\\Games\\New"}, PathCase{L"C:\\", true, L"C:\\"},
                      PathCase{L"c:\\a\\b", true, L"c:\\a\\b"}, PathCase{L"C:\\a\\b\\", true, L"C:\\a\\b\\"},
                      PathCase{L"C:\\a\\\\\\b", true, L"C:\\a\\b"}, PathCase{L"C:\\a?b", true, L"C:\\a?b"},
                      PathCase{L"C:\\a|b", true, L"C:\\a|b"}, PathCase{L"C:", false, L""}, PathCase{L"C", false, L""},
                      PathCase{L"D:\\Games\\..\\x", false, L""}, PathCase{L"D:\\Games\\a:b", false, L""},
                      PathCase{L"C:\\a.\\b", false, L""}, PathCase{L"C:\\a<b", false, L""},
                      PathCase{L"C:\\a>b", false, L""}, PathCase{L"C:\\a*b", false, L""},
                      PathCase{L"C:\\a\"b", false, L""}, PathCase{L"\\\\server\\share", false, L""},
                      PathCase{L"Games\\x", false, L""}, PathCase{L"1:\\a", false, L""},
                      PathCase{L"C:\\" + std::wstring(257, L'a'), false, L""},
                      PathCase{L"C:\\" + std::wstring(256, L'a'), true, L"C:\\" + std::wstring(256, L'a')}));

struct BracesCase
{
    std::string text;
    std::string stripped;
};

class StripBracesTest : public ::testing::TestWithParam<BracesCase>
{};

TEST_P(StripBracesTest, RemovesOnlyOneEnclosingPair)
{
    EXPECT_EQ(GetParam().stripped, Helper::StripBraces(GetParam().text));
}

// "{" is both first and last character of its text, so only the length check keeps it from
// counting as a pair. "{{x}}" loses the outer pair alone.
INSTANTIATE_TEST_SUITE_P(Texts, StripBracesTest,
                         ::testing::Values(BracesCase{"{abc}", "abc"}, BracesCase{"{}", ""}, BracesCase{"abc}", "abc}"},
                                           BracesCase{"{", "{"}, BracesCase{"", ""}, BracesCase{"{{x}}", "{x}"}));

TEST(AddBracesTest, EnclosesEvenTheEmptyText)
{
    EXPECT_EQ("{}", Helper::AddBraces(""));
    EXPECT_EQ("{x}", Helper::AddBraces("x"));
}

struct CheckerCase
{
    std::string installPath;
    std::string checker;
    std::string folder;
};

class LauncherCheckerDirectoryTest : public ::testing::TestWithParam<CheckerCase>
{};

TEST_P(LauncherCheckerDirectoryTest, JoinsTheFolderPartOfTheCheckerWithoutDoubleSeparators)
{
    EXPECT_EQ(GetParam().folder, Helper::LauncherCheckerDirectory(GetParam().installPath, GetParam().checker));
}

// The empty install path gets no separator, so "a\b" stays relative instead of turning into
// "\a\b". The second and third cases must agree, whether or not the install path brings its own
// separator.
INSTANTIATE_TEST_SUITE_P(Folders, LauncherCheckerDirectoryTest,
                         ::testing::Values(CheckerCase{"D:\\Games\\Game", "bin\\check.exe", "D:\\Games\\Game\\bin"},
                                           CheckerCase{"D:\\Games\\Game", "check.exe", "D:\\Games\\Game\\"},
                                           CheckerCase{"D:\\Games\\Game\\", "check.exe", "D:\\Games\\Game\\"},
                                           CheckerCase{"", "a\\b\\c.exe", "a\\b"}));

} // namespace
