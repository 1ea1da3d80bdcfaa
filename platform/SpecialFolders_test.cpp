/*
 * Checks the special and temporary folders on a temporary machine root, by the Windows path
 * returned and by the folder found on the host: its place, mode and owner. Results depend on who
 * runs the tests, since root's profile lies on drive C and a normal user's folders below their
 * home; userFolder and isRoot put that choice into the expectations. Paths go through hostPath and
 * windowsPath to get from one form to the other. Settings are changed through the fixture's root
 * object.
 */
#include "platform/SpecialFolders.h"

#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using platform::test::TestRoot;

bool isRoot()
{
    return ::geteuid() == 0;
}

// The mode with its special bits, or 0 when the path cannot be read, so a missing folder fails a
// comparison with 0700.
mode_t modeOf(const std::string& host)
{
    struct stat info;
    return ::stat(host.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class SpecialFoldersTest : public ::testing::Test
{
protected:
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the test goes on with whatever path holds.
    std::string folder(int csidl)
    {
        std::string path;
        EXPECT_EQ(platform::S_OK_RESULT, platform::getFolderPath(csidl, path)) << csidl;
        return path;
    }
    // Where a user folder lives: root's profile on C:, else below the user's home.
    std::string userFolder(const std::string& rootPlace, const std::string& homePlace) const
    {
        // The first argument is a Windows path part with backslashes, the second a host path part
        // with slashes, as only the second goes through windowsPath.
        return isRoot() ? "C:\\Windows\\System32\\config\\systemprofile" + rootPlace
                        : platform::windowsPath(root.home() + homePlace);
    }

    TestRoot root;
};

struct MachineFolderCase
{
    int csidl;
    const char* windows;
};

class MachineFolderTest : public SpecialFoldersTest, public ::testing::WithParamInterface<MachineFolderCase>
{};

TEST_P(MachineFolderTest, IsAFixedFolderOnDriveCCreatedOnDemand)
{
    const std::string path = folder(GetParam().csidl);
    EXPECT_EQ(GetParam().windows, path);
    EXPECT_TRUE(std::filesystem::is_directory(platform::hostPath(path)));
    // rfind with position 0 matches at the start only, so this asks whether the host path begins
    // with the root's drive C folder.
    EXPECT_EQ(0u, platform::hostPath(path).rfind(root.driveC(), 0));
}

// The case with a flag shows that only the low byte picks the folder: 0x002a with 0x8000 is
// 0x802a, and masking with 0xFF gives 0x2a again.
INSTANTIATE_TEST_SUITE_P(
    Folders, MachineFolderTest,
    ::testing::Values(MachineFolderCase{platform::CSIDL_PROGRAM_FILES, "C:\\Program Files"},
                      MachineFolderCase{platform::CSIDL_PROGRAM_FILESX86, "C:\\Program Files (x86)"},
                      MachineFolderCase{platform::CSIDL_PROGRAM_FILESX86 | platform::CSIDL_FLAG_CREATE,
                                        "C:\\Program Files (x86)"},
                      MachineFolderCase{platform::CSIDL_COMMON_APPDATA, "C:\\ProgramData"},
                      MachineFolderCase{platform::CSIDL_WINDOWS, "C:\\Windows"},
                      MachineFolderCase{platform::CSIDL_SYSTEM, "C:\\Windows\\System32"}));

TEST_F(SpecialFoldersTest, AnExistingFolderKeepsItsCase)
{
    // The folder is there in another case before the call; the look-up must find it and return its
    // real spelling, not make a second "ProgramData" beside it.
    std::filesystem::create_directories(root.driveC() + "/PROGRAMDATA");
    EXPECT_EQ("C:\\PROGRAMDATA", folder(platform::CSIDL_COMMON_APPDATA));
}

TEST_F(SpecialFoldersTest, UnknownIdsAreInvalidArguments)
{
    std::string path = "unchanged";
    // 0x7f has no row in the folder table, so the call ends without writing to the output.
    EXPECT_EQ(platform::E_INVALIDARG_RESULT, platform::getFolderPath(0x7f, path));
    EXPECT_EQ("unchanged", path);
}

TEST_F(SpecialFoldersTest, PerUserDataFoldersArePrivate)
{
    EXPECT_EQ(userFolder("\\AppData\\Roaming", "/.local/share/zelvo/AppData/Roaming"), folder(platform::CSIDL_APPDATA));
    EXPECT_EQ(userFolder("\\AppData\\Local", "/.local/share/zelvo/AppData/Local"),
              folder(platform::CSIDL_LOCAL_APPDATA));
    for (int csidl : {platform::CSIDL_APPDATA, platform::CSIDL_LOCAL_APPDATA})
    {
        // This second request meets folders that already exist, so mode and owner must also hold
        // when nothing is created.
        const std::string host = platform::hostPath(folder(csidl));
        struct stat info;
        ASSERT_EQ(0, ::stat(host.c_str(), &info));
        EXPECT_EQ(0700u, info.st_mode & 0777) << host;
        EXPECT_EQ(::geteuid(), info.st_uid);
    }
    EXPECT_EQ(userFolder("\\Desktop", "/Desktop"), folder(platform::CSIDL_DESKTOPDIRECTORY));
}

TEST_F(SpecialFoldersTest, ALinkInAPrivateFolderPathIsNotFollowed)
{
    const std::string profile = isRoot() ? root.driveC() + "/Windows/System32/config/systemprofile" : root.home();
    const std::string elsewhere = root.path() + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Makes the parents only, so that the link can take the place of "AppData", a middle part of
    // the path to "AppData/Roaming".
    std::filesystem::create_directories(profile + (isRoot() ? "" : "/.local/share/zelvo"));
    std::filesystem::create_directory_symlink(elsewhere,
                                              profile + (isRoot() ? "/AppData" : "/.local/share/zelvo/AppData"));

    std::string path;
    EXPECT_NE(platform::S_OK_RESULT, platform::getFolderPath(platform::CSIDL_APPDATA, path));
    // The error alone is not enough: an empty target shows that no "Roaming" folder was made
    // through the link before the call failed.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(SpecialFoldersTest, TheAllUsersDesktopIsTheSessionUsersDesktop)
{
    // Names the session user by uid, and as the caller itself, so the caller's own desktop and the
    // all-users desktop must be the same folder.
    root.set("ZELVO_SESSION_USER", std::to_string(::geteuid()));
    EXPECT_EQ(folder(platform::CSIDL_DESKTOPDIRECTORY), folder(platform::CSIDL_COMMON_DESKTOPDIRECTORY));
    if (isRoot())
    {
        // Only root gets to the public desktop: without a session, any other caller counts as the
        // desktop user.
        root.unset("ZELVO_SESSION_USER"); // a service without a desktop session
        EXPECT_EQ("C:\\Users\\Public\\Desktop", folder(platform::CSIDL_COMMON_DESKTOPDIRECTORY));
    }
}

TEST_F(SpecialFoldersTest, TheAllUsersMenuIsTheApplicationsFolder)
{
    // This folder lies below the machine root but not on drive C, so the expected path comes from
    // windowsPath and not from a fixed text.
    EXPECT_EQ(platform::windowsPath(root.path() + "/usr/local/share/applications"),
              folder(platform::CSIDL_COMMON_STARTMENU));
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/usr/local/share/applications"));
}

TEST_F(SpecialFoldersTest, TheTemporaryFolderIsPrivateAndEndsInABackslash)
{
    const std::string temp = platform::getTempPath();
    EXPECT_EQ(isRoot() ? "C:\\Windows\\Temp\\" : userFolder("", "/.local/share/zelvo/AppData/Local/Temp") + "\\", temp);
    EXPECT_EQ(0700u, modeOf(platform::hostPath(temp)));
}

TEST_F(SpecialFoldersTest, AnOpenTemporaryFolderIsClosedAgain)
{
    const std::string host = platform::hostPath(platform::getTempPath());
    ::chmod(host.c_str(), 0777);
    // Called for its effect: the folder exists with mode 0777, and asking for it again must bring
    // it back to 0700.
    platform::getTempPath();
    EXPECT_EQ(0700u, modeOf(host));
}

TEST_F(SpecialFoldersTest, ATemporaryFolderOfAnotherOwnerIsRefused)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to give the folder away";
    // The first call creates the folder as root's, so that the next step can hand an existing one
    // to another owner.
    const std::string host = platform::hostPath(platform::getTempPath());
    ASSERT_EQ(0, ::chown(host.c_str(), 65534, 65534));
    // Cleared so that the error read below can only come from the refused call.
    platform::setLastError(0);
    EXPECT_EQ("", platform::getTempPath());
    EXPECT_EQ(platform::ERROR_ACCESS_DENIED, platform::getLastError());
}

TEST_F(SpecialFoldersTest, TheTemporaryFolderSettingIsKeptAsGiven)
{
    root.set("ZELVO_TEMP", "C:\\Scratch");
    // Unlike the default folder, a folder named by the setting gets no backslash at the end.
    EXPECT_EQ("C:\\Scratch", platform::getTempPath());
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/Scratch"));
    // The setting is read at each call, so it can change within a test. A host path is converted,
    // and its final slash is dropped on the way.
    root.set("ZELVO_TEMP", root.path() + "/scratch/");
    EXPECT_EQ(platform::windowsPath(root.path() + "/scratch"), platform::getTempPath());
}

} // namespace
