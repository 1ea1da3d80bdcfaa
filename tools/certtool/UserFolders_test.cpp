/*
 * Checks both folder functions against real files and links made below a test root. The plain
 * refusals run as whoever starts the tests, while the cases that set root's links against a user's
 * need different owners and are skipped without root. Their fixture builds the same small machine
 * before each test, and a table row names a path in it and whether it is taken. The profile cases
 * write a short ini list and compare the folder found, or the exception raised.
 */
#include "tools/certtool/UserFolders.h"

#include "platform/testing/TestRoot.h"
#include "tools/certtool/testing/WriteText.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using certtooltest::writeText;

} // namespace

// The running user makes all the files here, so one uid serves for the whole test. The links are
// refused whoever that user is: an ordinary user's link is not root's, and for uid 0 no link
// counts as root's own.
TEST(UserFolderRefusal, TakesOnlyTheUsersOwnFolderReachedWithoutLinks)
{
    platform::test::TestRoot root;
    const std::string home = root.home();
    fs::create_directories(home + "/real/profile");
    fs::create_symlink(home + "/real", home + "/link");
    writeText(home + "/file", "x");
    const unsigned me = ::geteuid();

    EXPECT_EQ("", certtool::userFolderRefusal(home + "/real/profile", me));
    EXPECT_NE(std::string::npos, certtool::userFolderRefusal(home + "/link/profile", me).find("symbolic link"));
    // The last component is checked like those before it, so the link itself is refused although
    // it leads to a folder of the right owner.
    EXPECT_NE(std::string::npos, certtool::userFolderRefusal(home + "/link", me).find("symbolic link"));
    EXPECT_NE(std::string::npos, certtool::userFolderRefusal(home + "/real/profile", me + 1).find("not owned"));
    EXPECT_NE(std::string::npos, certtool::userFolderRefusal(home + "/file", me).find("not a folder"));
    EXPECT_NE(std::string::npos, certtool::userFolderRefusal(home + "/missing", me).find("No such file"));
    // The path would lead to the user's own folder; it is refused by its text alone, before the
    // file system is asked.
    EXPECT_NE(std::string::npos, certtool::userFolderRefusal(home + "/real/../real", me).find("not a plain path"));
    EXPECT_NE(std::string::npos, certtool::userFolderRefusal("real/profile", me).find("not an absolute path"));
}

struct LinkCase
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* folder; // below the machine folder
    bool taken;
};

// A machine of root's with a user who is not root: /home is root's link to var/home, open/ is
// writable by everybody, sticky/ too but with the sticky bit.
class UserFolderLinks : public ::testing::TestWithParam<LinkCase>
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on the
        // owners set below.
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root gives folders and links their owners";
        const std::string home = machine + "/var/home/user";
        fs::create_directories(home + "/real/profile");
        // Set outright because a umask such as 002 would leave the folders group-writable, and a
        // link in such a folder no longer counts as root's own.
        for (const char* folder : {"", "/var", "/var/home"})
            fs::permissions(machine + folder, fs::perms(0755));
        fs::create_directory_symlink("var/home", machine + "/home");
        for (const char* folder : {"/open", "/sticky"})
        {
            fs::create_directory(machine + folder);
            fs::create_directory_symlink("../var/home", machine + folder + "/home");
        }
        // Changed after creation, since the umask takes write bits away from a new folder.
        fs::permissions(machine + "/open", fs::perms(0777));
        fs::permissions(machine + "/sticky", fs::perms(01777));
        fs::create_directory_symlink(home + "/real", home + "/roots");
        fs::create_directory_symlink(home + "/real", home + "/planted");
        // Root's link in root's folder passes the owner check, so it is the loop that must end the
        // walk.
        fs::create_directory_symlink("loop", machine + "/loop");
        // lchown changes the link itself, where chown would follow "planted" and leave the link
        // with root. "roots" is not in the list: it stays root's link, but in a folder of the
        // user's.
        for (const std::string& path : {home, home + "/real", home + "/real/profile", home + "/planted"})
            ASSERT_EQ(0, ::lchown(path.c_str(), kUser, kUser)) << path;
    }

    // Must not be 0, for which no link is followed. The next uid stands for another user.
    static constexpr unsigned kUser = 4242;
    platform::test::TestRoot root;
    // Built from root, so it has to stay declared after it: members are initialised in order of
    // declaration.
    const std::string machine = root.path() + "/machine";
};

TEST_P(UserFolderLinks, FollowOnlyLinksOfRootsOwnInFoldersOnlyRootChanges)
{
    const std::string refusal = certtool::userFolderRefusal(machine + GetParam().folder, kUser);
    if (GetParam().taken)
        EXPECT_EQ("", refusal);
    else
        EXPECT_NE(std::string::npos, refusal.find("reached through the symbolic link")) << refusal;
}

// Both "open" and "sticky" are writable by everybody, but under mode 01777 other users cannot
// replace root's link, while under 0777 anybody can. Root's link in the user's folder is refused
// likewise, because the folder's owner can replace it.
INSTANTIATE_TEST_SUITE_P(Links, UserFolderLinks,
                         ::testing::Values(LinkCase{"NoLink", "/var/home/user/real/profile", true},
                                           LinkCase{"HomeLinkOfRoot", "/home/user/real/profile", true},
                                           LinkCase{"RootsLinkInAStickyFolder", "/sticky/home/user/real", true},
                                           LinkCase{"PlantedByTheUser", "/home/user/planted/profile", false},
                                           LinkCase{"RootsLinkInTheUsersFolder", "/home/user/roots/profile", false},
                                           LinkCase{"RootsLinkInAFolderEverybodyWrites", "/open/home/user/real", false},
                                           LinkCase{"ALoop", "/loop/x", false}),
                         [](const ::testing::TestParamInfo<LinkCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// Runs once, outside the table, so GetParam has no value here and must not be called.
TEST_F(UserFolderLinks, TheTargetMustStillBeTheUsersFolder)
{
    // The link is followed, but its target var/home belongs to uid 0, not 4242.
    EXPECT_NE(std::string::npos, certtool::userFolderRefusal(machine + "/home", kUser).find("not owned by the user"));
    EXPECT_NE(std::string::npos,
              certtool::userFolderRefusal(machine + "/home/user/real", kUser + 1).find("not owned by the user"));
}

struct ProfilesCase
{
    const char* name;
    const char* ini;
    const char* folder; // relative to the data folder when it starts without '/'; "" throws
};

class FirstProfileFolder : public ::testing::TestWithParam<ProfilesCase>
{};

TEST_P(FirstProfileFolder, ResolvesProfile0)
{
    platform::test::TestRoot root;
    const std::string data = root.home() + "/.mozilla/firefox";
    fs::create_directories(data);
    writeText(data + "/profiles.ini", GetParam().ini);
    const std::string expected = GetParam().folder;
    if (expected.empty())
    {
        // Caught by hand instead of with EXPECT_THROW so that the message, which names the missing
        // key, can be compared too.
        try
        {
            certtool::firstProfileFolder(data + "/profiles.ini", data);
            FAIL() << "no exception";
        }
        catch (const Poco::NotFoundException& exception)
        {
            EXPECT_EQ("Not found: Profile0.Path", exception.displayText());
        }
        return;
    }
    EXPECT_EQ(expected[0] == '/' ? expected : data + "/" + expected,
              certtool::firstProfileFolder(data + "/profiles.ini", data));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FirstProfileFolder,
    ::testing::Values(
        ProfilesCase{"Relative",
                     "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=ab12.default\n",
                     "ab12.default"},
        ProfilesCase{"RelativeWhenUnsaid", "[Profile0]\nPath=Profiles/x.default\n", "Profiles/x.default"},
        ProfilesCase{"Absolute", "[Profile0]\nIsRelative=0\nPath=/srv/profiles/x\n", "/srv/profiles/x"},
        // Only the first profile counts, whatever the others say.
        ProfilesCase{"FirstOnly", "[Profile1]\nPath=other\n[Profile0]\nPath=first\n", "first"},
        ProfilesCase{"NoProfile0", "[General]\nVersion=2\n[Profile1]\nPath=other\n", ""}),
    [](const ::testing::TestParamInfo<ProfilesCase>& paramInfo) { return std::string(paramInfo.param.name); });

// The list is never written, so the failure comes from loading it, not from looking up a key; the
// exact exception class is left open.
TEST(FirstProfileFolder, AMissingListIsTheFrameworksError)
{
    platform::test::TestRoot root;
    EXPECT_THROW(certtool::firstProfileFolder(root.home() + "/profiles.ini", root.home()), Poco::Exception);
}
