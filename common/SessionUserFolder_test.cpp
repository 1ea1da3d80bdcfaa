#include "common/SessionUserFolder.h"

#include "common/HeldFolder.h"
#include "common/testing/LogCapture.h"
#include "platform/testing/TestMountNamespace.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// D: and Y: (a drive that maps the whole host, like Z:) on a private machine root.
class SessionUserFolderTest : public ::testing::Test
{
protected:
    SessionUserFolderTest()
    {
        fs::create_directories(drive);
        root.set("ZELVO_DRIVES", "D=" + drive + ";Y=/");
    }

    static struct stat statOf(const std::string& path)
    {
        struct stat info
        {};
        EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
        return info;
    }

    // The host folder as the Y: drive names it.
    std::string onWholeHost(const std::string& hostFolder) const
    {
        std::string windows = "Y:" + hostFolder;
        for (char& c : windows)
            c = c == '/' ? '\\' : c;
        return windows;
    }

    // The walk's answer when it makes the folder: 0 or why it refused.
    static int made(const std::string& path)
    {
        return Utilities::holdFolder(path, Utilities::MissingFolders::Make, Poco::Logger::get("test")).error();
    }

    platform::test::TestRoot root;
    std::string drive = root.path() + "/drive_d";
};

TEST_F(SessionUserFolderTest, CreatesTheFolderAndItsParentsInsideTheDrive)
{
    ASSERT_EQ(0, made("D:\\Games\\..\\..\\Games\\Foo"));
    EXPECT_TRUE(fs::is_directory(drive + "/Games/Foo")) << "\"..\" stops at the drive's root";
    EXPECT_EQ(0755u, statOf(drive + "/Games/Foo").st_mode & 07777);
    // Existing components are found whatever their case; an existing folder is success.
    EXPECT_EQ(0, made("D:\\GAMES\\foo"));
    EXPECT_FALSE(fs::exists(drive + "/GAMES"));
}

// Repeats a name's text: names of a given length in bytes.
std::string repeated(const std::string& text, std::size_t times)
{
    std::string result;
    for (std::size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

// A CJK character: three bytes in UTF-8, one UTF-16 unit for Windows.
const std::string kCjk = "\xE6\xBC\xA2";
// An emoji: four bytes in UTF-8.
const std::string kEmoji = "\xF0\x9F\x98\x80";
// A name Windows takes (100 units) and Linux does not (300 bytes), below a folder to be made.
const std::string kTooLongBelowNewTop = "D:\\NewTop\\" + repeated(kCjk, 100);

struct RefusalCase
{
    const char* name;
    const char* path;
    int error;
};

class SessionUserFolderRefusalTest : public SessionUserFolderTest, public ::testing::WithParamInterface<RefusalCase>
{};

TEST_P(SessionUserFolderRefusalTest, CreatesNothingAndSaysWhy)
{
    std::ofstream(drive + "/file") << "x";
    fs::create_directories(root.path() + "/elsewhere");
    fs::create_directory_symlink(root.path() + "/elsewhere", drive + "/link");
    EXPECT_EQ(GetParam().error, made(GetParam().path));
    EXPECT_TRUE(fs::is_empty(root.path() + "/elsewhere"));
    EXPECT_FALSE(fs::exists(drive + "/file/sub"));
    EXPECT_EQ(2, std::distance(fs::directory_iterator(drive), fs::directory_iterator())) << "only file and link";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SessionUserFolderRefusalTest,
    ::testing::Values(RefusalCase{"FileInTheWay", "D:\\file\\sub", ENOTDIR},
                      RefusalCase{"LinkInTheWay", "D:\\link\\sub", ELOOP},
                      RefusalCase{"UnknownDrive", "Q:\\Games", EINVAL}, RefusalCase{"QuestionMark", "D:\\a?b", EINVAL},
                      RefusalCase{"BarBelowANewFolder", "D:\\Games\\a|b", EINVAL},
                      RefusalCase{"ControlCharacter", "D:\\a\tb", EINVAL}, RefusalCase{"NoDrive", "Games\\Foo", EINVAL},
                      RefusalCase{"UncPath", "\\\\server\\share\\Foo", EINVAL},
                      RefusalCase{"NameTooLongForTheHost", kTooLongBelowNewTop.c_str(), ENAMETOOLONG}),
    [](const ::testing::TestParamInfo<RefusalCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct HostNameCase
{
    const char* name;
    std::string path;
    bool allowed;
};

class HostFolderNamesTest : public SessionUserFolderTest, public ::testing::WithParamInterface<HostNameCase>
{};

TEST_P(HostFolderNamesTest, NamesToBeMadeFitTheHostsLimitInBytes)
{
    fs::create_directories(drive + "/Games");
    EXPECT_EQ(GetParam().allowed, Utilities::hostAllowsFolderPath(GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostFolderNamesTest,
    ::testing::Values(HostNameCase{"Ascii255", "D:\\Games\\" + std::string(255, 'a'), true},
                      HostNameCase{"Ascii256", "D:\\Games\\" + std::string(256, 'a'), false},
                      HostNameCase{"Cjk255Bytes", "D:\\Games\\" + repeated(kCjk, 85), true},
                      HostNameCase{"Cjk258Bytes", "D:\\Games\\" + repeated(kCjk, 86), false},
                      HostNameCase{"Cjk300BytesBelowANewFolder", kTooLongBelowNewTop, false},
                      HostNameCase{"MixedWidths255Bytes", "D:\\" + repeated(kEmoji, 63) + "abc", true},
                      HostNameCase{"MixedWidths256Bytes", "D:\\" + repeated(kEmoji, 63) + "abcd", false},
                      HostNameCase{"LongNameOnTheWay", "D:\\" + std::string(256, 'a') + "\\Game", false},
                      HostNameCase{"ManyShortNames", "D:\\" + repeated(std::string(250, 'b') + "\\", 3), true},
                      HostNameCase{"UnknownDrive", "Q:\\Games", false}),
    [](const ::testing::TestParamInfo<HostNameCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(SessionUserFolderTest, AHostPathMustBeShorterThanPathMax)
{
    // A drive whose host folder is deep enough that a Windows path of a few hundred characters
    // reaches PATH_MAX on the host.
    std::string deep = root.path();
    while (deep.size() < PATH_MAX - 250)
        deep += "/" + std::string(200, 'p');
    root.set("ZELVO_DRIVES", "D=" + drive + ";P=" + deep);
    for (const std::size_t bytes : {std::size_t{PATH_MAX - 1}, std::size_t{PATH_MAX}})
    {
        // "P:\" becomes the drive's folder, the rest one name after a separator.
        const std::string path = "P:\\" + std::string(bytes - deep.size() - 1, 'n');
        EXPECT_EQ(bytes < PATH_MAX, Utilities::hostAllowsFolderPath(path)) << bytes << " bytes";
    }
}

TEST_F(SessionUserFolderTest, AServiceThatIsNotRootKeepsTheFoldersItsOwn)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root hands the folders over";
    root.set("ZELVO_SESSION_USER", "root");
    EXPECT_TRUE(Utilities::tryCreateSessionUserFolder("D:\\Games\\Foo", Poco::Logger::get("test")));
    EXPECT_EQ(::geteuid(), statOf(drive + "/Games/Foo").st_uid);
}

// A service that is not root: here the test itself, or a child that dropped to nobody.
TEST_F(SessionUserFolderTest, AServiceThatIsNotRootNeedsAFolderItMayWriteIn)
{
    const bool asRoot = ::geteuid() == 0;
    const auto self = asRoot ? platform::lookupUser("nobody") : platform::lookupUser(::geteuid());
    ASSERT_TRUE(self);
    ::chmod(root.path().c_str(), 0755);
    for (const char* name : {"/Open", "/Closed"})
    {
        fs::create_directories(drive + name);
        ASSERT_EQ(0, ::chown((drive + name).c_str(), self->uid, self->gid));
    }
    ::chmod((drive + "/Closed").c_str(), 0555);
    auto answers = [] {
        return Utilities::tryCreateSessionUserFolder("D:\\Open", Poco::Logger::get("test"))
               && !Utilities::tryCreateSessionUserFolder("D:\\Closed", Poco::Logger::get("test"))
               && !Utilities::tryCreateSessionUserFolder("D:\\Closed\\Game", Poco::Logger::get("test"));
    };
    if (!asRoot)
    {
        EXPECT_TRUE(answers());
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::setgid(self->gid) != 0 || ::setuid(self->uid) != 0)
            _exit(2);
        _exit(answers() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// As root, with "nobody" as the session user.
class SessionUserOwnershipTest : public SessionUserFolderTest
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give folders away";
        user = platform::lookupUser("nobody");
        ASSERT_TRUE(user);
        root.set("ZELVO_SESSION_USER", "nobody");
        // The user reaches the drive, as it reaches a real one.
        ::chmod(root.path().c_str(), 0755);
    }

    std::optional<platform::SessionUser> user;
};

TEST_F(SessionUserOwnershipTest, CreatedFoldersBelongToTheUserAndExistingOnesKeepTheirOwner)
{
    fs::create_directories(drive + "/Shared");
    ::chmod((drive + "/Shared").c_str(), 01777);
    ASSERT_TRUE(Utilities::tryCreateSessionUserFolder("D:\\Shared\\Games\\Foo", Poco::Logger::get("test")));
    EXPECT_EQ(0u, statOf(drive + "/Shared").st_uid);
    EXPECT_EQ(01777u, statOf(drive + "/Shared").st_mode & 07777);
    for (const char* created : {"/Shared/Games", "/Shared/Games/Foo"})
    {
        EXPECT_EQ(user->uid, statOf(drive + created).st_uid) << created;
        EXPECT_EQ(user->gid, statOf(drive + created).st_gid) << created;
        EXPECT_EQ(0755u, statOf(drive + created).st_mode & 07777) << created;
    }
    // Directly in a game drive's root the user gets the new folders too.
    ASSERT_TRUE(Utilities::tryCreateSessionUserFolder("D:\\Games\\Bar", Poco::Logger::get("test")));
    EXPECT_EQ(user->uid, statOf(drive + "/Games").st_uid);
    EXPECT_EQ(user->uid, statOf(drive + "/Games/Bar").st_uid);
}

TEST_F(SessionUserOwnershipTest, AFolderTheUserCannotWriteInIsRefusedAndKeepsItsOwner)
{
    // Root's own folder, and the user's folder behind a folder the user cannot pass.
    fs::create_directories(drive + "/Locked");
    fs::create_directories(drive + "/Private/Game");
    ::chmod((drive + "/Private").c_str(), 0700);
    ASSERT_EQ(0, ::chown((drive + "/Private/Game").c_str(), user->uid, user->gid));
    for (const char* path : {"D:\\Locked", "D:\\Private\\Game"})
    {
        SCOPED_TRACE(path);
        LogCapture log(Poco::Logger::get("test"));
        EXPECT_FALSE(Utilities::tryCreateSessionUserFolder(path, Poco::Logger::get("test")));
        const auto errors = log.texts(Poco::Message::PRIO_ERROR);
        ASSERT_EQ(1u, errors.size());
        EXPECT_NE(std::string::npos, errors[0].find("is not writable for the session user nobody")) << errors[0];
    }
    EXPECT_EQ(0u, statOf(drive + "/Locked").st_uid);
    EXPECT_EQ(0755u, statOf(drive + "/Locked").st_mode & 07777);
}

TEST_F(SessionUserOwnershipTest, AFolderTheUserCouldNotReachIsRefusedBeforeAnythingIsMade)
{
    // D1 is the user's, but the user cannot pass D0 to get there.
    fs::create_directories(drive + "/D0/D1");
    ::chmod((drive + "/D0").c_str(), 0700);
    ASSERT_EQ(0, ::chown((drive + "/D0/D1").c_str(), user->uid, user->gid));
    for (const char* path : {"D:\\D0\\D1\\Game", "D:\\D0\\D1\\Games\\Game", "D:\\D0\\D1"})
    {
        SCOPED_TRACE(path);
        LogCapture log(Poco::Logger::get("test"));
        EXPECT_FALSE(Utilities::sessionUserMayHaveFolder(path, Poco::Logger::get("test")));
        EXPECT_FALSE(Utilities::tryCreateSessionUserFolder(path, Poco::Logger::get("test")));
        const auto errors = log.texts(Poco::Message::PRIO_ERROR);
        ASSERT_EQ(2u, errors.size());
        EXPECT_NE(std::string::npos, errors[1].find("is not writable for the session user nobody")) << errors[1];
    }
    EXPECT_TRUE(fs::is_empty(drive + "/D0/D1"));

    // Where the user may go, the answer is yes, and still nothing is made until asked.
    ::chmod((drive + "/D0").c_str(), 0755);
    EXPECT_TRUE(Utilities::sessionUserMayHaveFolder("D:\\D0\\D1\\Game", Poco::Logger::get("test")));
    EXPECT_TRUE(Utilities::sessionUserMayHaveFolder("D:\\Games\\Game", Poco::Logger::get("test")));
    EXPECT_TRUE(fs::is_empty(drive + "/D0/D1"));
    EXPECT_FALSE(fs::exists(drive + "/Games"));
}

TEST_F(SessionUserOwnershipTest, AFolderOnAReadOnlyMountIsRefusedBeforeAnythingIsMade)
{
    fs::create_directories(drive + "/Disc/Game");
    ASSERT_EQ(0, ::chown((drive + "/Disc/Game").c_str(), user->uid, user->gid));
    ::chmod((drive + "/Disc").c_str(), 01777);
    const std::string disc = drive + "/Disc";
    const int answer = platform::test::inOwnMountNamespace([&] {
        // The drive's Disc folder, read-only in this namespace.
        if (::mount(disc.c_str(), disc.c_str(), nullptr, MS_BIND, nullptr) != 0
            || ::mount(nullptr, disc.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return platform::test::kCannotMount;
        Poco::Logger& logger = Poco::Logger::get("test");
        const bool refused = !Utilities::sessionUserMayHaveFolder("D:\\Disc\\Game", logger)
                             && !Utilities::sessionUserMayHaveFolder("D:\\Disc\\New", logger)
                             && !Utilities::tryCreateSessionUserFolder("D:\\Disc\\Game\\Sub", logger);
        return refused ? platform::test::kHolds : platform::test::kFails;
    });
    if (answer == platform::test::kCannotMount)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(platform::test::kHolds, answer) << "a folder on a read-only mount was taken";
}

struct PlaceCase
{
    const char* name;
    bool gameDrive;     // on D:, else on the drive of the whole host
    const char* folder; // the existing parent, owned by root
    unsigned mode;      // its mode
    bool handedOver;
};

class SessionUserPlaceTest : public SessionUserOwnershipTest, public ::testing::WithParamInterface<PlaceCase>
{};

TEST_P(SessionUserPlaceTest, RootHandsOverOnlyWhatTheUserCouldHaveMade)
{
    const PlaceCase& place = GetParam();
    const std::string parent = (place.gameDrive ? drive : root.path() + "/host") + "/" + place.folder;
    fs::create_directories(parent);
    ::chmod(parent.c_str(), place.mode);
    const std::string path =
        place.gameDrive ? "D:\\" + std::string(place.folder) + "\\Game" : onWholeHost(parent + "/Game");
    LogCapture log(Poco::Logger::get("test"));
    EXPECT_EQ(place.handedOver, Utilities::tryCreateSessionUserFolder(path, Poco::Logger::get("test")));
    if (place.handedOver)
    {
        EXPECT_EQ(user->uid, statOf(parent + "/Game").st_uid);
        return;
    }
    EXPECT_FALSE(fs::exists(parent + "/Game"));
    ASSERT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_NE(std::string::npos, log.texts(Poco::Message::PRIO_ERROR)[0].find("may not create folders in"));
}

INSTANTIATE_TEST_SUITE_P(Places, SessionUserPlaceTest,
                         ::testing::Values(PlaceCase{"RootsFolderOnTheWholeHost", false, "etc", 0755, false},
                                           PlaceCase{"WritableFolderOnTheWholeHost", false, "srv", 01777, true},
                                           PlaceCase{"RootsFolderOnAGameDrive", true, "Program Files", 0755, false},
                                           PlaceCase{"WritableFolderOnAGameDrive", true, "Library", 01777, true}),
                         [](const ::testing::TestParamInfo<PlaceCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// The uid of a user, or gid of a group, by name.
unsigned userId(const char* name)
{
    return platform::lookupUser(name)->uid;
}

unsigned groupId(const char* name)
{
    const struct group* found = ::getgrnam(name);
    return found ? found->gr_gid : 0;
}

// An access ACL (the kernel's xattr form) with one entry that gives rwx: "u:NAME" a named user,
// "g:NAME" a named group, "g:" the owning group; limited by the mask, which becomes the group
// bits of the folder's mode.
std::string aclGranting(const std::string& grant, std::uint16_t mask)
{
    std::string acl;
    const auto put = [&acl](std::uint32_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i)
            acl += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    const auto entry = [&put](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    };
    constexpr std::uint32_t noId = 0xffffffff;
    const std::string name = grant.substr(2);
    put(2, 4);            // version
    entry(0x01, 7, noId); // owner
    if (grant[0] == 'u')
        entry(0x02, 7, userId(name.c_str()));
    entry(0x04, grant == "g:" ? 7 : 5, noId); // owning group
    if (grant[0] == 'g' && !name.empty())
        entry(0x08, 7, groupId(name.c_str()));
    entry(0x10, mask, noId);
    entry(0x20, 5, noId); // others
    return acl;
}

// Gives the folder the ACL; false when its file system has none.
bool setAcl(const std::string& folder, const std::string& grant, std::uint16_t mask)
{
    const std::string acl = aclGranting(grant, mask);
    return ::setxattr(folder.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

struct SharedFolderCase
{
    const char* name;
    const char* sessionUser;
    const char* owner; // user name; its primary group unless group is given
    const char* group; // nullptr: the owner's primary group
    unsigned mode;
    const char* acl; // an access ACL that grants rwx ("u:NAME", "g:NAME", "g:" the owning group), or nullptr
    std::uint16_t aclMask;
    bool othersMayWrite;
};

class SharedFolderTest : public SessionUserOwnershipTest, public ::testing::WithParamInterface<SharedFolderCase>
{};

// nobody's primary group (nogroup) is no group of its own; daemon's (daemon) is. users is a
// group anyone may be put in.
TEST_P(SharedFolderTest, AFolderOthersMayWriteInIsFound)
{
    const SharedFolderCase& shared = GetParam();
    root.set("ZELVO_SESSION_USER", shared.sessionUser);
    const std::string folder = drive + "/Game";
    fs::create_directories(folder);
    const auto owner = platform::lookupUser(shared.owner);
    ASSERT_TRUE(owner);
    const gid_t group = shared.group ? groupId(shared.group) : owner->gid;
    ASSERT_EQ(0, ::chown(folder.c_str(), owner->uid, group));
    ASSERT_EQ(0, ::chmod(folder.c_str(), shared.mode));
    if (shared.acl && !setAcl(folder, shared.acl, shared.aclMask))
        GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
    LogCapture log(Poco::Logger::get("test"));
    EXPECT_EQ(shared.othersMayWrite, Utilities::othersMayWriteFolder("D:\\Game", Poco::Logger::get("test")));
    EXPECT_EQ(shared.othersMayWrite ? 1u : 0u, log.texts(Poco::Message::PRIO_ERROR).size());
    // A folder made in it is the user's, and its way passes only this folder.
    EXPECT_EQ(shared.othersMayWrite && (shared.mode & 01000) == 0,
              Utilities::othersMayWriteFolder("D:\\Game\\New", Poco::Logger::get("test")));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SharedFolderTest,
    ::testing::Values(
        SharedFolderCase{"TheUsersOwn", "nobody", "nobody", nullptr, 0755, nullptr, 0, false},
        SharedFolderCase{"RootsOwn", "nobody", "root", nullptr, 0755, nullptr, 0, false},
        SharedFolderCase{"RootsGroupMayWrite", "nobody", "root", nullptr, 0775, nullptr, 0, false},
        SharedFolderCase{"TheUsersOwnGroupMayWrite", "daemon", "daemon", nullptr, 0775, nullptr, 0, false},
        SharedFolderCase{"TheUsersOwnGroupInRootsFolder", "daemon", "root", "daemon", 0775, nullptr, 0, false},
        SharedFolderCase{"ForEveryoneWithTheStickyBit", "nobody", "root", nullptr, 01777, nullptr, 0, true},
        SharedFolderCase{"OthersMayWrite", "nobody", "nobody", nullptr, 0757, nullptr, 0, true},
        SharedFolderCase{"AGroupThatIsNotTheUsersOwnMayWrite", "nobody", "nobody", nullptr, 0775, nullptr, 0, true},
        SharedFolderCase{"AnotherUsersGroupMayWrite", "nobody", "root", "daemon", 0775, nullptr, 0, true},
        SharedFolderCase{"AnotherUsersFolder", "nobody", "daemon", nullptr, 0755, nullptr, 0, true},
        // ACLs: write for the session user or root alone is no one else's.
        SharedFolderCase{"AnAclLetsAnotherUserWrite", "nobody", "root", nullptr, 0755, "u:daemon", 7, true},
        SharedFolderCase{"AnAclWhoseMaskKeepsWriteOut", "nobody", "root", nullptr, 0755, "u:daemon", 5, false},
        SharedFolderCase{"AnAclNamingTheUserOnRootsFolder", "nobody", "root", nullptr, 0755, "u:nobody", 7, false},
        SharedFolderCase{"AnAclNamingTheUserOnItsOwnFolder", "nobody", "nobody", nullptr, 0755, "u:nobody", 7, false},
        SharedFolderCase{"AnAclNamingRoot", "nobody", "nobody", nullptr, 0755, "u:root", 7, false},
        SharedFolderCase{"AnAclNamingTheUsersOwnGroup", "daemon", "root", nullptr, 0755, "g:daemon", 7, false},
        SharedFolderCase{"AnAclNamingRootsGroup", "nobody", "root", nullptr, 0755, "g:root", 7, false},
        SharedFolderCase{"AnAclNamingAGroupOthersMayBeIn", "nobody", "root", nullptr, 0755, "g:users", 7, true},
        SharedFolderCase{"AnAclLettingAnotherOwningGroupWrite", "nobody", "nobody", nullptr, 0755, "g:", 7, true},
        SharedFolderCase{"AnAclLettingTheUsersOwnOwningGroupWrite", "daemon", "daemon", nullptr, 0755, "g:", 7, false}),
    [](const ::testing::TestParamInfo<SharedFolderCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct WayCase
{
    const char* name;
    const char* sessionUser;
    const char* changed; // the folder given the owner and mode, below the test's root
    const char* owner;   // user name
    const char* group;   // group name
    unsigned mode;
    const char* gameOwner; // who has the game folder D:\Parent\Mid\Game; nullptr: not there yet
    bool othersMayWrite;
};

class FolderWayTest : public SessionUserOwnershipTest, public ::testing::WithParamInterface<WayCase>
{};

// The game folder D:\Parent\Mid\Game, every folder on the way root's 0755 but the one changed.
TEST_P(FolderWayTest, AFolderOthersMaySwapIsFoundUpToTheHostsRoot)
{
    const WayCase& way = GetParam();
    root.set("ZELVO_SESSION_USER", way.sessionUser);
    fs::create_directories(drive + "/Parent/Mid");
    if (way.gameOwner)
    {
        const auto owner = platform::lookupUser(way.gameOwner);
        fs::create_directories(drive + "/Parent/Mid/Game");
        ASSERT_EQ(0, ::chown((drive + "/Parent/Mid/Game").c_str(), owner->uid, owner->gid));
    }
    const std::string changed = way.changed == std::string(".") ? root.path() : root.path() + "/" + way.changed;
    ASSERT_EQ(0, ::chown(changed.c_str(), userId(way.owner), groupId(way.group)));
    ASSERT_EQ(0, ::chmod(changed.c_str(), way.mode));
    LogCapture log(Poco::Logger::get("test"));
    EXPECT_EQ(way.othersMayWrite, Utilities::othersMayWriteFolder("D:\\Parent\\Mid\\Game", Poco::Logger::get("test")));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(way.othersMayWrite ? 1u : 0u, errors.size());
    // The folder on the way is named, unless the game folder is another user's itself.
    const std::string why =
        way.gameOwner && userId(way.gameOwner) != userId(way.sessionUser) && userId(way.gameOwner) != 0
            ? ": it belongs to another user"
            : "on its way, '" + changed + "'";
    if (way.othersMayWrite)
    {
        EXPECT_NE(std::string::npos, errors[0].find(why)) << errors[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderWayTest,
    ::testing::Values(
        WayCase{"AParentAnyoneMayWrite", "nobody", "drive_d/Parent/Mid", "root", "root", 0777, nullptr, true},
        WayCase{"AParentAnyoneMayWriteAboveTheUsersFolder", "nobody", "drive_d/Parent/Mid", "root", "root", 0777,
                "nobody", true},
        WayCase{"AGrandparentAnyoneMayWrite", "nobody", "drive_d/Parent", "root", "root", 0777, "nobody", true},
        WayCase{"TheDrivesFolderAnyoneMayWrite", "nobody", "drive_d", "root", "root", 0777, nullptr, true},
        WayCase{"AFolderAboveTheDrive", "nobody", ".", "root", "root", 0777, "nobody", true},
        WayCase{"ASetgidParentWhoseGroupMayHoldOthers", "nobody", "drive_d/Parent/Mid", "root", "users", 02775, nullptr,
                true},
        WayCase{"AParentOfAnotherUser", "nobody", "drive_d/Parent/Mid", "daemon", "daemon", 0755, "nobody", true},
        WayCase{"AStickyParentOfAnotherUser", "nobody", "drive_d/Parent/Mid", "daemon", "daemon", 01777, nullptr, true},
        WayCase{"AStickyParentWithANewFolder", "nobody", "drive_d/Parent/Mid", "root", "root", 01777, nullptr, false},
        WayCase{"AStickyParentWithTheUsersFolder", "nobody", "drive_d/Parent/Mid", "root", "root", 01777, "nobody",
                false},
        WayCase{"AStickyParentWithRootsFolder", "nobody", "drive_d/Parent/Mid", "root", "root", 01777, "root", false},
        WayCase{"AStickyParentWithAnotherUsersFolder", "nobody", "drive_d/Parent/Mid", "root", "root", 01777, "daemon",
                true},
        WayCase{"TheUsersOwnParent", "nobody", "drive_d/Parent/Mid", "nobody", "nogroup", 0755, nullptr, false},
        WayCase{"AParentOfTheUsersOwnGroup", "daemon", "drive_d/Parent/Mid", "daemon", "daemon", 0775, nullptr, false}),
    [](const ::testing::TestParamInfo<WayCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(SessionUserOwnershipTest, TheWayIsWalkedWhereLinksLeadAsWellAsWhereTheyAre)
{
    // D: is a link to a folder in a folder anyone may write in.
    fs::create_directories(root.path() + "/open/drive/Game");
    ::chmod((root.path() + "/open").c_str(), 0777);
    fs::create_directory_symlink(root.path() + "/open/drive", root.path() + "/linked");
    root.set("ZELVO_DRIVES", "D=" + root.path() + "/linked");
    for (const char* path : {"D:\\Game", "D:\\New"})
        EXPECT_TRUE(Utilities::othersMayWriteFolder(path, Poco::Logger::get("test"))) << path;
    // Where it is: the link in a folder anyone may write in.
    ::chmod((root.path() + "/open").c_str(), 0755);
    fs::create_directories(root.path() + "/links");
    fs::create_directory_symlink(root.path() + "/open/drive", root.path() + "/links/d");
    root.set("ZELVO_DRIVES", "D=" + root.path() + "/links/d");
    EXPECT_FALSE(Utilities::othersMayWriteFolder("D:\\Game", Poco::Logger::get("test")));
    ::chmod((root.path() + "/links").c_str(), 0777);
    for (const char* path : {"D:\\Game", "D:\\New"})
        EXPECT_TRUE(Utilities::othersMayWriteFolder(path, Poco::Logger::get("test"))) << path;
}

TEST_F(SessionUserOwnershipTest, EveryFolderALinkPassesCountsAndSoDoesTheLinksOwner)
{
    // D: leads through a link of root's that lies in a folder anyone may write in, to a folder of
    // root's alone: there the link can be swapped for one to another folder.
    fs::create_directories(root.path() + "/clean/Game");
    fs::create_directories(root.path() + "/open");
    fs::create_directory_symlink(root.path() + "/clean", root.path() + "/open/hop");
    fs::create_directory_symlink(root.path() + "/open/hop", root.path() + "/way");
    root.set("ZELVO_DRIVES", "D=" + root.path() + "/way");
    EXPECT_FALSE(Utilities::othersMayWriteFolder("D:\\Game", Poco::Logger::get("test")));
    ::chmod((root.path() + "/open").c_str(), 0777);
    for (const char* path : {"D:\\Game", "D:\\New"})
        EXPECT_TRUE(Utilities::othersMayWriteFolder(path, Poco::Logger::get("test"))) << path;
    // A relative link that climbs out through "..": the folders it passes count as well.
    ::chmod((root.path() + "/open").c_str(), 0755);
    fs::remove(root.path() + "/way");
    fs::create_directory_symlink("open/../open/hop", root.path() + "/way");
    EXPECT_FALSE(Utilities::othersMayWriteFolder("D:\\Game", Poco::Logger::get("test")));
    ::chmod((root.path() + "/open").c_str(), 0777);
    EXPECT_TRUE(Utilities::othersMayWriteFolder("D:\\Game", Poco::Logger::get("test")));

    // Where entries are left to their owners (1777), a link of another user's is that user's to swap.
    ::chmod((root.path() + "/open").c_str(), 01777);
    EXPECT_FALSE(Utilities::othersMayWriteFolder("D:\\Game", Poco::Logger::get("test")));
    const unsigned daemon = userId("daemon");
    ASSERT_EQ(0, ::lchown((root.path() + "/open/hop").c_str(), daemon, daemon));
    LogCapture log(Poco::Logger::get("test"));
    EXPECT_TRUE(Utilities::othersMayWriteFolder("D:\\Game", Poco::Logger::get("test")));
    ASSERT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_NE(std::string::npos,
              log.texts(Poco::Message::PRIO_ERROR)[0].find("a link on its way belongs to another user"));
}

struct MetFolderCase
{
    const char* name;
    const char* existing; // below the drive: made before the call, with owner and mode
    const char* owner;
    unsigned mode;
    const char* path; // asked for
    bool taken;
};

class MetFolderTest : public SessionUserOwnershipTest, public ::testing::WithParamInterface<MetFolderCase>
{};

// A folder found on the way or at its end, rather than made, is taken only as the run start takes
// a folder: the user's or root's, others may not write in it, nor swap what it holds.
TEST_P(MetFolderTest, AFolderFoundIsTakenOnlyWhenNoOneElseMayWriteInIt)
{
    const MetFolderCase& met = GetParam();
    const std::string existing = drive + "/" + met.existing;
    fs::create_directories(existing);
    const auto owner = platform::lookupUser(met.owner);
    ASSERT_TRUE(owner);
    ASSERT_EQ(0, ::chown(existing.c_str(), owner->uid, owner->gid));
    ASSERT_EQ(0, ::chmod(existing.c_str(), met.mode));
    LogCapture log(Poco::Logger::get("test"));
    EXPECT_EQ(met.taken, Utilities::tryCreateSessionUserFolder(met.path, Poco::Logger::get("test")));
    if (met.taken)
        return;
    ASSERT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_NE(std::string::npos,
              log.texts(Poco::Message::PRIO_ERROR)[0].find("may be written by users other than the session user"))
        << log.texts(Poco::Message::PRIO_ERROR)[0];
    EXPECT_EQ(met.mode, statOf(existing).st_mode & 07777);
    EXPECT_EQ(owner->uid, statOf(existing).st_uid);
    EXPECT_FALSE(fs::exists(existing + "/Game"));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, MetFolderTest,
    ::testing::Values(MetFolderCase{"AnotherUsersFolderAnyoneMayWriteIn", "Game", "daemon", 0777, "D:\\Game", false},
                      MetFolderCase{"TheUsersFolderAnyoneMayWriteIn", "Game", "nobody", 0757, "D:\\Game", false},
                      MetFolderCase{"AnotherUsersStickyParent", "Shared", "daemon", 01777, "D:\\Shared\\Game", false},
                      MetFolderCase{"RootsParentAnyoneMayWriteIn", "Open", "root", 0777, "D:\\Open\\Game", false},
                      MetFolderCase{"TheUsersFolder", "Game", "nobody", 0755, "D:\\Game", true},
                      MetFolderCase{"RootsStickyParent", "Shared", "root", 01777, "D:\\Shared\\Game", true},
                      MetFolderCase{"TheUsersParent", "Mine", "nobody", 0755, "D:\\Mine\\Game", true}),
    [](const ::testing::TestParamInfo<MetFolderCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(SessionUserOwnershipTest, AMachineFolderNameAtTheDriveRootIsNotHandedOver)
{
    EXPECT_FALSE(Utilities::tryCreateSessionUserFolder("D:\\Windows\\Temp", Poco::Logger::get("test")));
    EXPECT_FALSE(fs::exists(drive + "/Windows"));
}

TEST_F(SessionUserOwnershipTest, WithoutASessionUserTheFoldersStayRoots)
{
    root.unset("ZELVO_SESSION_USER");
    if (platform::activeSessionUser())
        GTEST_SKIP() << "this machine has a desktop session";
    LogCapture log(Poco::Logger::get("test"));
    ASSERT_TRUE(Utilities::tryCreateSessionUserFolder("D:\\Games\\Foo", Poco::Logger::get("test")));
    EXPECT_EQ(0u, statOf(drive + "/Games/Foo").st_uid);
    EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_WARNING).size());
}

} // namespace
