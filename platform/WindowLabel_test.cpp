/*
 * Checks the parsing of handles, then follows labels through creation, reading, relabelling and
 * removal with real files. The label tests use only the public calls and look at the file system
 * beside them, to see the file name, the folder's mode and that nothing else is left behind.
 */
#include "platform/WindowLabel.h"

#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace {

struct HandleCase
{
    const char* text;
    bool valid;
    // Compared only when valid is true; the refused texts carry a 0 that is not looked at.
    std::uint64_t handle;
};
class ParseWindowHandleTest : public ::testing::TestWithParam<HandleCase>
{};

TEST_P(ParseWindowHandleTest, ReadsHexadecimalDigits)
{
    std::uint64_t handle = 0;
    EXPECT_EQ(GetParam().valid, platform::parseWindowHandle(GetParam().text, handle));
    if (GetParam().valid)
    {
        EXPECT_EQ(GetParam().handle, handle);
    }
}

// Sixteen Fs are the largest handle. The 1 with sixteen zeros is 2 to the power of 64 and is
// refused for its seventeen digits, while "0" parses but is refused as a value.
INSTANTIATE_TEST_SUITE_P(Texts, ParseWindowHandleTest,
                         ::testing::Values(HandleCase{"1A2B", true, 0x1A2B}, HandleCase{"1a2b", true, 0x1A2B},
                                           HandleCase{"0x00C0", true, 0xC0},
                                           HandleCase{"FFFFFFFFFFFFFFFF", true, 0xFFFFFFFFFFFFFFFFULL},
                                           HandleCase{"", false, 0}, HandleCase{"0", false, 0},
                                           HandleCase{"0x", false, 0}, HandleCase{"12G", false, 0},
                                           HandleCase{"1 2", false, 0}, HandleCase{"10000000000000000", false, 0}));

class WindowLabelTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root_;
};

TEST_F(WindowLabelTest, TheOwnerMakesAWindowThatOthersReadAndRelabel)
{
    ASSERT_TRUE(platform::createWindowLabel(0xC0FFEE, "Uninstalling: "));
    const std::string path = platform::windowLabelPath(0xC0FFEE);
    EXPECT_EQ("C0FFEE", std::filesystem::path(path).filename().string());
    struct stat folder
    {};
    ASSERT_EQ(0, ::stat(std::filesystem::path(path).parent_path().c_str(), &folder));
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(0700u, folder.st_mode & 0777);

    std::string text;
    ASSERT_TRUE(platform::getWindowText(0xC0FFEE, text));
    EXPECT_EQ("Uninstalling: ", text);
    ASSERT_TRUE(platform::setWindowText(0xC0FFEE, "Uninstalling: data\\\xC3\xA4.pak"));
    ASSERT_TRUE(platform::getWindowText(0xC0FFEE, text));
    EXPECT_EQ("Uninstalling: data\\\xC3\xA4.pak", text);
    // Only the label itself is left in the folder.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()), {}));
}

TEST_F(WindowLabelTest, AMissingWindowFailsQuietlyAndIsNotCreated)
{
    // getWindowText assigns its output only after a successful read, so this text must survive the
    // failed call.
    std::string text = "unchanged";
    EXPECT_FALSE(platform::getWindowText(0xBAD, text));
    EXPECT_EQ("unchanged", text);
    EXPECT_FALSE(platform::setWindowText(0xBAD, "text"));
    EXPECT_FALSE(std::filesystem::exists(platform::windowLabelPath(0xBAD)));

    // The same handle now gets a window and loses it again: relabelling must fail as it did before
    // the window existed, and a second destroy still succeeds.
    ASSERT_TRUE(platform::createWindowLabel(0xBAD, "x"));
    ASSERT_TRUE(platform::destroyWindowLabel(0xBAD));
    EXPECT_FALSE(platform::setWindowText(0xBAD, "text"));
    EXPECT_TRUE(platform::destroyWindowLabel(0xBAD));
}

TEST_F(WindowLabelTest, ReadsAtMostTheAskedNumberOfCharacters)
{
    std::string long_text;
    // Each round adds one character of two bytes, 2200 bytes in all. The default limit of 1024
    // characters therefore gives 2048 bytes, which shows that characters are counted, not bytes.
    for (int i = 0; i < 1100; ++i)
        long_text += "\xC3\xA4";
    ASSERT_TRUE(platform::createWindowLabel(0x10, long_text));
    std::string text;
    ASSERT_TRUE(platform::getWindowText(0x10, text));
    EXPECT_EQ(2048u, text.size());
    // With a limit of 3 the call reads 12 bytes, which hold six of these characters, and must
    // still cut them to three.
    ASSERT_TRUE(platform::getWindowText(0x10, text, 3));
    EXPECT_EQ("\xC3\xA4\xC3\xA4\xC3\xA4", text);
}

} // namespace
