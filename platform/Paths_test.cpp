/*
 * Exercises the path conversions against real folders made under a temporary test root. A shared
 * fixture builds the folder tree and maps D:, and parameterised suites run tables of paths through
 * hostPath, windowsPath and isSeparator. Drive mappings belong to the whole process, so the
 * fixture removes D: after each test, and the exit-time test maps its drive in a child process.
 */
#include "platform/Paths.h"

#include "platform/testing/TestRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using platform::test::TestRoot;

// Same/Data and Same/data differ only in case, which gives the tests an ambiguous name; the tree
// therefore needs a case-sensitive file system.
class HostPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* folder :
             {"Games/FooBar/Data", "Games/data", "Program Files (x86)", "Ärger", "Same/Data", "Same/data"})
            std::filesystem::create_directories(root.driveC() + "/" + folder);
        std::filesystem::create_directories(root.path() + "/d");
        platform::setDrive('D', root.path() + "/d");
    }
    // The mapping would outlive the fixture and point into a test root that is no longer its own.
    void TearDown() override { platform::setDrive('D', ""); }

    // Being a member, the root is made before SetUp and destroyed after TearDown, so D: is
    // unmapped while the root still exists.
    TestRoot root;
};

struct ResolveCase
{
    const char* windows;
    const char* underDriveC; // expected host path below drive_c
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class ResolveOnDriveC : public HostPathTest, public ::testing::WithParamInterface<ResolveCase>
{};

TEST_P(ResolveOnDriveC, FindsExistingComponentsWhateverTheirCase)
{
    // An empty underDriveC stands for the drive's folder itself, which hostPath returns without a
    // trailing slash.
    const std::string expected =
        GetParam().underDriveC[0] ? root.driveC() + "/" + GetParam().underDriveC : root.driveC();
    EXPECT_EQ(expected, platform::hostPath(GetParam().windows));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveOnDriveC,
    ::testing::Values(
        ResolveCase{"C:\\Games\\FooBar", "Games/FooBar"}, ResolveCase{"c:\\games\\foobar\\DATA", "Games/FooBar/Data"},
        ResolveCase{"C:/GAMES/fOObAR/", "Games/FooBar"},
        ResolveCase{"C:\\games\\FooBar\\Bin\\Game.EXE", "Games/FooBar/Bin/Game.EXE"}, // new parts as written
        ResolveCase{"C:\\New\\..\\GAMES\\.\\foobar", "Games/FooBar"},                 // back into an existing folder
        ResolveCase{"C:\\Games\\..\\..\\..\\program files (X86)", "Program Files (x86)"}, // never above the drive
        ResolveCase{"C:\\..", ""}, ResolveCase{"C:", ""}, ResolveCase{"C:\\", ""},
        ResolveCase{"C:\\\\Games\\\\\\FooBar", "Games/FooBar"}, ResolveCase{"C:\\ärger", "Ärger"}, // beyond ASCII
        ResolveCase{"C:\\Same\\data", "Same/data"})); // an exact match wins

TEST_F(HostPathTest, MapsEveryConfiguredDrive)
{
    EXPECT_EQ("/etc/hosts", platform::hostPath("Z:\\etc\\hosts"));
    // A drive mapped to "/" must keep its one slash, where other drive folders have none at the
    // end.
    EXPECT_EQ("/", platform::hostPath("z:\\"));
    EXPECT_EQ(root.path() + "/d/Games", platform::hostPath("d:\\Games"));

    std::filesystem::create_directories(root.path() + "/e");
    // One value covers three rules: the trailing slash on E: is dropped, the "F:=" spelling is
    // taken, and "bad" is skipped without spoiling the others. F's folder is not created here, as
    // a mapping does not need one to exist.
    root.set("ZELVO_DRIVES", "E=" + root.path() + "/e/;F:=" + root.path() + "/f;bad");
    EXPECT_EQ(root.path() + "/e/x", platform::hostPath("E:\\x"));
    EXPECT_EQ(root.path() + "/f", platform::hostPath("F:"));
}

// Too long for the string's internal buffer, so its characters lie on the heap, where use after
// freeing can be detected.
const char kLateDriveFolder[] = "/srv/a-drive-folder-whose-name-outgrows-the-string-itself";

void exitIfTheLateDriveIsGone()
{
    // _Exit ends the process at once; calling exit from within an exit handler is undefined. Code
    // 3 sets this failure apart from the expected 0.
    if (platform::driveFolder('Q') != kLateDriveFolder)
        std::_Exit(3);
}

// An exit handler registered before the drive table was first used (as a library's that ends
// its runs at exit) runs after every static made later is destroyed: the table is not one of
// them, it still holds its drives (under AddressSanitizer a freed table is reported).
TEST(DriveTableTest, OutlivesAnExitHandlerRegisteredBeforeItsFirstUse)
{
    // The threadsafe style runs the statement in a freshly started process. In this one, earlier
    // tests may already have used the drive table, and the handler could no longer be registered
    // before its first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(exitIfTheLateDriveIsGone);
            platform::setDrive('Q', kLateDriveFolder);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(HostPathTest, FollowsTheMachineRootOfTheMoment)
{
    // Creating a second root moves the machine root while the fixture's still exists; C: must
    // follow it at the next call, which would fail if the drive table were cached.
    TestRoot other;
    EXPECT_EQ(other.driveC() + "/x", platform::hostPath("C:\\x"));
}

TEST_F(HostPathTest, KeepsHostPathsButTidiesTheirSeparators)
{
    EXPECT_EQ("/var/lib/x", platform::hostPath("/var//lib/./x/"));
    EXPECT_EQ("/a/../b", platform::hostPath("/a/../b"));
    EXPECT_EQ("/", platform::hostPath("/"));
}

class RefusedPath : public HostPathTest, public ::testing::WithParamInterface<std::string>
{};

TEST_P(RefusedPath, ThrowsPathSyntaxException)
{
    EXPECT_THROW(platform::hostPath(GetParam()), Poco::PathSyntaxException);
}

// The parameters are std::string so that one can hold a NUL: the length 6 covers C, colon,
// backslash, a, NUL and b, where a plain literal would stop after the a. The last case shows that
// an ambiguous name is refused in the middle of a path too.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedPath,
                         ::testing::Values(std::string("\\\\server\\share\\file"), std::string("//server/share/file"),
                                           std::string("\\\\?\\C:\\Games"), std::string("\\\\.\\PhysicalDrive0"),
                                           std::string("Games\\Foo"), std::string("\\Games"), std::string("C:Games"),
                                           std::string("Q:\\unmapped"), std::string("1:\\x"), std::string(""),
                                           std::string("C:\\a\0b", 6),
                                           // Two names of one spelling by case, neither as written.
                                           std::string("C:\\Same\\DATA"), std::string("C:\\same\\dAtA\\New")));

struct WindowsFormCase
{
    const char* host; // below the test root unless absolute from "/"
    const char* windows;
};

class WindowsForm : public HostPathTest, public ::testing::WithParamInterface<WindowsFormCase>
{};

TEST_P(WindowsForm, UsesTheMostSpecificDrive)
{
    const std::string host = GetParam().host;
    // rfind with position 0 tests for a prefix. substr(4) drops "ROOT" and keeps the slash after
    // it, so "ROOT/d" becomes the root's path plus "/d".
    const std::string full = host.rfind("ROOT", 0) == 0 ? root.path() + host.substr(4) : host;
    EXPECT_EQ(GetParam().windows, platform::windowsPath(full));
}

// The ROOT cases lie on Z: as well, so they pass only if the longer folder wins.
// "ROOT/d/a/../b/./c" is first folded to "ROOT/d/b/c" and then loses D's folder. The "c:/" and
// "d:" cases take the branch that normalises a Windows path.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsForm,
    ::testing::Values(WindowsFormCase{"ROOT/var/lib/zelvo/drive_c/Games/FooBar", "C:\\Games\\FooBar"},
                      WindowsFormCase{"ROOT/var/lib/zelvo/drive_c", "C:\\"},
                      WindowsFormCase{"ROOT/d/a/../b/./c", "D:\\b\\c"}, WindowsFormCase{"/etc/hosts", "Z:\\etc\\hosts"},
                      WindowsFormCase{"/", "Z:\\"}, WindowsFormCase{"c:/Games/x/../y", "C:\\Games\\y"},
                      WindowsFormCase{"d:", "D:\\"}));

TEST_F(HostPathTest, WindowsFormOfAHostPathBelowAnotherFolderNamesThePath)
{
    // A folder named like the drive's but longer is not on the drive.
    const std::string path = root.path() + "/var/lib/zelvo/drive_cx";
    const std::string windows = platform::windowsPath(path);
    // Only the drive is compared, since the rest depends on where the test root lies; the way back
    // through hostPath checks the remainder.
    EXPECT_EQ("Z:", windows.substr(0, 2));
    EXPECT_EQ(path, platform::hostPath(windows));
}

TEST_F(HostPathTest, WindowsFormRoundTrips)
{
    const std::string host = root.driveC() + "/Games/FooBar/Data";
    EXPECT_EQ(host, platform::hostPath(platform::windowsPath(host)));
    EXPECT_THROW(platform::windowsPath("relative/path"), Poco::PathSyntaxException);
    // D: is mapped at this point, yet the value is refused before the table changes, so the old
    // mapping stays.
    EXPECT_THROW(platform::setDrive('D', "relative"), Poco::InvalidArgumentException);
    EXPECT_THROW(platform::setDrive('$', "/x"), Poco::InvalidArgumentException);
}

struct SeparatorCase
{
    wchar_t character;
    bool separator;
};

class SeparatorTest : public ::testing::TestWithParam<SeparatorCase>
{};

TEST_P(SeparatorTest, AreBothSlashesAndNothingElse)
{
    const wchar_t c = GetParam().character;
    EXPECT_EQ(GetParam().separator, platform::isSeparator(c));
    // Only ASCII is passed to the char overload. Narrowing 0x012F would leave 0x2F, a real slash,
    // and the expected false would not hold.
    if (c < 0x80)
    {
        EXPECT_EQ(GetParam().separator, platform::isSeparator(static_cast<char>(c)));
    }
}

INSTANTIATE_TEST_SUITE_P(Characters, SeparatorTest,
                         ::testing::Values(SeparatorCase{L'\\', true}, SeparatorCase{L'/', true},
                                           SeparatorCase{L':', false}, SeparatorCase{L'|', false},
                                           SeparatorCase{L'.', false}, SeparatorCase{L'\0', false},
                                           // Fullwidth solidus and reverse solidus are names' letters.
                                           SeparatorCase{0xFF0F, false}, SeparatorCase{0xFF3C, false},
                                           // Wide characters whose low byte is a slash are not slashes.
                                           SeparatorCase{0x012F, false}, SeparatorCase{0x015C, false}));

} // namespace
