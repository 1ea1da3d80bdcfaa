/*
 * Runs the shortcut writer on real files below a temporary root and compares the entries byte for
 * byte. The fixture makes the folder C:\Links, and the tests then write there or aim at folders
 * that must be refused. Refusals are checked twice, by the returned false and by the absence of a
 * file. The last test covers the two common folders.
 */
#include "service/games/Shortcuts.h"

#include "common/TextConversion.h"
#include "platform/Paths.h"
#include "platform/testing/TestRoot.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder is made here because CreateShortcut refuses a missing one. The root member is built
// before the constructor body runs, so hostPath already leads into the test root.
class ShortcutTest : public ::testing::Test
{
protected:
    ShortcutTest() { Poco::File(platform::hostPath("C:\\Links")).createDirectories(); }

    static std::string read(const std::string& windowsPath)
    {
        std::ifstream in(platform::hostPath(windowsPath));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    platform::test::TestRoot root;
};

TEST_F(ShortcutTest, WritesALinkEntryNamedAfterTheFile)
{
    ASSERT_TRUE(Helper::CreateShortcut(L"C:\\Links\\Game.desktop", L"http://games.test/a?b=1", L"",
                                       L"C:\\Svc\\icons\\gamex.ico"));
    // The empty description leaves out the Comment line, and the icon is written as a host path
    // while the target stays as given.
    EXPECT_EQ("[Desktop Entry]\nType=Link\nName=Game\nURL=http://games.test/a?b=1\nIcon="
                  + platform::hostPath("C:\\Svc\\icons\\gamex.ico") + "\n",
              read("C:\\Links\\Game.desktop"));
}

TEST_F(ShortcutTest, EscapesBackslashesAndWritesNoIconWhenNoneIsGiven)
{
    // In these literals "\\" is one backslash; the file must hold two for each, which the expected
    // text spells as four.
    ASSERT_TRUE(Helper::CreateShortcut(L"C:\\Links\\G.desktop", L"http://x/a\\b", L"d\\e", L""));
    EXPECT_EQ("[Desktop Entry]\nType=Link\nName=G\nComment=d\\\\e\nURL=http://x/a\\\\b\n",
              read("C:\\Links\\G.desktop"));
}

// The folder's name taken by a link, or a folder others may write in: the entry goes nowhere,
// least of all where the link leads. An entry already there is kept when asked.
TEST_F(ShortcutTest, WritesOnlyInAFolderNoOneElseCanChange)
{
    const std::string target = platform::hostPath("C:\\Target");
    Poco::File(target).createDirectories();
    // The link points to a folder that does exist, so the refusal comes from the link itself and
    // not from a missing target.
    ASSERT_EQ(0, ::symlink(target.c_str(), platform::hostPath("C:\\Linked").c_str()));
    EXPECT_FALSE(Helper::CreateShortcut(L"C:\\Linked\\Game.desktop", L"http://x/", L"", L""));
    EXPECT_FALSE(Poco::File(target + "/Game.desktop").exists());

    Poco::File(platform::hostPath("C:\\Open")).createDirectories();
    ::chmod(platform::hostPath("C:\\Open").c_str(), 0777);
    // Mode 0777 lets other accounts write in the folder, which the folder walk refuses.
    EXPECT_FALSE(Helper::CreateShortcut(L"C:\\Open\\Game.desktop", L"http://x/", L"", L""));
    EXPECT_FALSE(Poco::File(platform::hostPath("C:\\Open") + "/Game.desktop").exists());

    std::ofstream(platform::hostPath("C:\\Links") + "/Kept.desktop") << "the user's";
    // Keeping an existing entry counts as success, so true here does not mean that something was
    // written.
    EXPECT_TRUE(Helper::CreateShortcut(L"C:\\Links\\Kept.desktop", L"http://x/", L"", L"", true));
    EXPECT_EQ("the user's", read("C:\\Links\\Kept.desktop"));
}

struct RefusedShortcutCase
{
    const wchar_t* link;
    const wchar_t* target;
    const wchar_t* description;
};

// Inherits the fixture for its folder and adds the parameter, so the cases start with an empty
// C:\Links.
class RefusedShortcutTest : public ShortcutTest, public ::testing::WithParamInterface<RefusedShortcutCase>
{};

TEST_P(RefusedShortcutTest, WritesNothing)
{
    EXPECT_FALSE(Helper::CreateShortcut(GetParam().link, GetParam().target, GetParam().description, L""));
    std::vector<std::string> names;
    Poco::File(platform::hostPath("C:\\Links")).list(names);
    EXPECT_TRUE(names.empty());
}

// The cases are a missing folder, a line feed that would add an Exec line to the entry, a carriage
// return in the description, and a network path that has no drive.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedShortcutTest,
                         ::testing::Values(RefusedShortcutCase{L"C:\\Missing\\G.desktop", L"http://x/", L""},
                                           RefusedShortcutCase{L"C:\\Links\\G.desktop", L"http://x/\nExec=/bin/sh",
                                                               L""},
                                           RefusedShortcutCase{L"C:\\Links\\G.desktop", L"http://x/", L"a\rb"},
                                           RefusedShortcutCase{L"\\\\server\\share\\G.desktop", L"http://x/", L""}));

TEST_F(ShortcutTest, CommonFoldersAreCreatedWhenMissing)
{
    const std::wstring desktop = Helper::GetCommonDesktopPath();
    const std::wstring menu = Helper::GetCommonStartMenuPath();
    ASSERT_FALSE(desktop.empty());
    ASSERT_FALSE(menu.empty());
    EXPECT_TRUE(Poco::File(platform::hostPath(common::toUtf8(desktop))).isDirectory());
    EXPECT_TRUE(Poco::File(platform::hostPath(common::toUtf8(menu))).isDirectory());
    // Pins the menu to the applications folder below the test root.
    EXPECT_EQ(root.path() + "/usr/local/share/applications", platform::hostPath(common::toUtf8(menu)));
}

} // namespace
