#include "common/HeldFolder.h"

#include "common/testing/LogCapture.h"
#include "platform/Paths.h"
#include "platform/testing/OtherAccount.h"
#include "platform/testing/TestMountNamespace.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::test::OtherAccount;
using Utilities::FolderUse;
using Utilities::MissingFolders;

constexpr unsigned kOther = OtherAccount::kUid;

struct stat statOf(const std::string& path)
{
    struct stat info
    {};
    ::lstat(path.c_str(), &info);
    return info;
}

// An ACL in the kernel's form: (tag, permissions, id) entries.
std::string aclOf(const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>& entries)
{
    std::string acl;
    const auto put = [&acl](std::uint32_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i)
            acl += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const auto& [tag, permissions, id] : entries)
    {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return acl;
}

// "user::rwx, user:<uid>:rwx, group::r-x, mask::rwx, other::r-x" (other::rwx for everyone).
std::string aclNaming(std::uint32_t uid, bool everyone = false)
{
    constexpr std::uint32_t noId = 0xffffffff;
    return aclOf({{0x01, 7, noId}, {0x02, 7, uid}, {0x04, 5, noId}, {0x10, 7, noId}, {0x20, everyone ? 7 : 5, noId}});
}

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

// An access ACL with one more entry that gives rwx: "u:NAME" a named user, "g:NAME" a named
// group, "g:" the owning group; limited by the mask, which becomes the group bits of the mode.
std::string aclGranting(const std::string& grant, std::uint16_t mask)
{
    constexpr std::uint32_t noId = 0xffffffff;
    const std::string name = grant.substr(2);
    std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries{{0x01, 7, noId}};
    if (grant[0] == 'u')
        entries.emplace_back(0x02, 7, userId(name.c_str()));
    entries.emplace_back(0x04, grant == "g:" ? 7 : 5, noId);
    if (grant[0] == 'g' && !name.empty())
        entries.emplace_back(0x08, 7, groupId(name.c_str()));
    entries.emplace_back(0x10, mask, noId);
    entries.emplace_back(0x20, 5, noId);
    return aclOf(entries);
}

// Repeats a text: names of a given length in bytes.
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

// Whether users other than the session user and root could change the folder: the walk for
// running from it refuses (anything it cannot judge counts).
bool othersMayChange(const std::string& path)
{
    return !Utilities::holdFolder(path, MissingFolders::Judge, Poco::Logger::get("held"), FolderUse::Run);
}

// Every entry below the folder with its owner and mode, to see that nothing changed.
std::map<std::string, std::tuple<unsigned, unsigned>> treeOf(const std::string& folder)
{
    std::map<std::string, std::tuple<unsigned, unsigned>> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
    {
        const struct stat info = statOf(entry.path().string());
        tree[entry.path().string()] = {info.st_uid, info.st_mode};
    }
    return tree;
}

std::size_t openDescriptors()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// As root, with "nobody" as the session user and uid 4242 as another account. D: holds the
// folders of the cases; F: and G: are reached through links in a sticky folder of root's,
// 4242's and root's; C: is the default drive, not made yet; Z: maps the whole host.
class HeldFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: a session user and another account";
        user = platform::lookupUser("nobody");
        // The races' thousands of refusals go nowhere. These tests log to "held" and "quiet": a
        // "test" logger made before the log tests would hand its channel to theirs below it.
        Poco::Logger::get("quiet").setLevel(0);
        ASSERT_TRUE(user);
        ::chmod(root.path().c_str(), 0755);
        root.set("ZELVO_SESSION_USER", "nobody");
        root.set("ZELVO_DRIVES", "D=" + drive + ";F=" + way + "/f;G=" + way + "/g;E=" + way + "/e");
        folder(drive, 0755, 0);
        folder(way, 01777, 0);
        folder(root.path() + "/clean", 0755, 0);
        folder(root.path() + "/clean/Game", 0755, user->uid);
        link(root.path() + "/clean", way + "/f", kOther);
        link(root.path() + "/clean", way + "/g", 0);
    }

    void folder(const std::string& path, unsigned mode, unsigned owner)
    {
        fs::create_directories(path);
        ASSERT_EQ(0, ::chown(path.c_str(), owner, owner == user->uid ? user->gid : owner));
        ASSERT_EQ(0, ::chmod(path.c_str(), mode));
    }

    void file(const std::string& path, unsigned mode, unsigned owner)
    {
        std::ofstream(path) << "#!/bin/sh\n";
        ASSERT_EQ(0, ::chown(path.c_str(), owner, owner == user->uid ? user->gid : owner));
        ASSERT_EQ(0, ::chmod(path.c_str(), mode));
    }

    static void link(const std::string& target, const std::string& path, unsigned owner)
    {
        fs::create_directory_symlink(target, path);
        ASSERT_EQ(0, ::lchown(path.c_str(), owner, owner));
    }

    // Gives the folder an ACL; false when its file system keeps none.
    static bool acl(const std::string& path, const char* name, const std::string& value)
    {
        return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
    }

    // The folders of the table's cases, below D:.
    void layOutCases()
    {
        folder(drive + "/Own", 0755, user->uid);
        folder(drive + "/Own/Games", 0755, user->uid);
        folder(drive + "/Own/GAMES", 0755, user->uid);
        folder(drive + "/Own/Games/Game", 0755, user->uid);
        file(drive + "/Own/file", 0644, user->uid);
        link(root.path() + "/clean", drive + "/Own/link", user->uid);
        folder(drive + "/Shared", 01777, 0);
        folder(drive + "/Shared/Game", 0755, user->uid);
        folder(drive + "/Theirs", 0755, kOther);
        folder(drive + "/Open", 0777, 0);
        folder(drive + "/AclUser", 0775, 0);
        folder(drive + "/AclRoot", 0775, user->uid);
        folder(drive + "/Own/Inherited", 0755, user->uid);
        folder(drive + "/Named", 0775, 0);
        folder(drive + "/Inheriting", 0755, 0);
        folder(drive + "/Inheriting/Game", 0755, user->uid);
        folder(drive + "/SharedInheriting", 01777, 0);
        folder(drive + "/Locked", 0755, 0);
        folder(drive + "/Private", 0700, 0);
        folder(drive + "/Private/Game", 0755, user->uid);
        hasAcls = acl(drive + "/AclUser", "system.posix_acl_access", aclNaming(user->uid))
                  && acl(drive + "/AclRoot", "system.posix_acl_access", aclNaming(0))
                  && acl(drive + "/Own/Inherited", "system.posix_acl_default", aclNaming(user->uid))
                  && acl(drive + "/Named", "system.posix_acl_access", aclNaming(kOther))
                  && acl(drive + "/Inheriting", "system.posix_acl_default", aclNaming(kOther))
                  && acl(drive + "/SharedInheriting", "system.posix_acl_access", aclNaming(kOther, true))
                  && acl(drive + "/SharedInheriting", "system.posix_acl_default", aclNaming(kOther, true));
    }

    platform::test::TestRoot root;
    std::optional<platform::SessionUser> user;
    const std::string drive = root.path() + "/drive_d";
    const std::string way = root.path() + "/way";
    bool hasAcls = false;
};

struct WalkCase
{
    const char* name;
    const char* path;
    MissingFolders missing;
    int error;           // 0: held
    const char* windows; // as held
};

class HeldFolderWalkTest : public HeldFolderTest, public ::testing::WithParamInterface<WalkCase>
{};

TEST_P(HeldFolderWalkTest, HoldsOnlyWhatNoOneElseCanChange)
{
    const WalkCase& walk = GetParam();
    layOutCases();
    if (!hasAcls && std::string(walk.name).find("Acl") != std::string::npos)
        GTEST_SKIP() << "no ACLs on this file system";
    const auto before = treeOf(root.path());
    const Utilities::HeldFolder held = Utilities::holdFolder(walk.path, walk.missing, Poco::Logger::get("held"));
    EXPECT_EQ(walk.error, held.error()) << held.reason();
    EXPECT_EQ(walk.error == 0, held.held());
    if (walk.error != 0)
    {
        EXPECT_EQ(before, treeOf(root.path())) << "a refused walk changed something";
        return;
    }
    EXPECT_EQ(walk.windows, held.windowsPath());
    EXPECT_EQ(fs::is_directory(held.hostPath()), held.exists());
    EXPECT_TRUE(held.exists() || walk.missing == MissingFolders::Judge);
    if (!held.exists())
        return;
    const struct stat found = statOf(held.hostPath());
    struct stat opened
    {};
    ASSERT_EQ(0, ::fstat(held.descriptor(), &opened));
    EXPECT_EQ(found.st_ino, opened.st_ino) << "the host path names what was held";
    if (before.count(held.hostPath()) == 0)
    {
        EXPECT_EQ(std::make_tuple(user->uid, 040755u), std::make_tuple(found.st_uid, found.st_mode));
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, HeldFolderWalkTest,
    ::testing::Values(
        WalkCase{"TheDefaultFolder", "C:\\Games\\Alpha", MissingFolders::Make, 0, "C:\\Games\\Alpha"},
        WalkCase{"NewFoldersUnderTheUsersOwn", "d:\\own\\New\\Game", MissingFolders::Make, 0, "d:\\Own\\New\\Game"},
        WalkCase{"NewFoldersJudged", "D:\\own\\New\\Game", MissingFolders::Judge, 0, "D:\\Own\\New\\Game"},
        WalkCase{"AStickyParentWithTheUsersEntry", "D:\\Shared\\game", MissingFolders::Refuse, 0, "D:\\Shared\\Game"},
        WalkCase{"AStickyParentWithANewFolder", "D:\\Shared\\New", MissingFolders::Make, 0, "D:\\Shared\\New"},
        WalkCase{"AnAclNamingTheUser", "D:\\AclUser", MissingFolders::Judge, 0, "D:\\AclUser"},
        WalkCase{"AnAclNamingRoot", "D:\\AclRoot\\Game", MissingFolders::Make, 0, "D:\\AclRoot\\Game"},
        WalkCase{"ADefaultAclNamingTheUser", "D:\\Own\\Inherited\\Game", MissingFolders::Make, 0,
                 "D:\\Own\\Inherited\\Game"},
        WalkCase{"AnExactNameBesideAnotherOfItsCase", "D:\\Own\\Games\\Game", MissingFolders::Refuse, 0,
                 "D:\\Own\\Games\\Game"},
        WalkCase{"RootsLinkInAStickyFolder", "G:\\Game", MissingFolders::Refuse, 0, "G:\\Game"},
        WalkCase{"DotDotStopsAtTheDrivesFolder", "D:\\Games\\..\\..\\Games\\Foo", MissingFolders::Make, 0,
                 "D:\\Games\\Foo"},
        WalkCase{"AnExistingFolderFoundByCase", "D:\\SHARED\\game", MissingFolders::Make, 0, "D:\\Shared\\Game"},
        WalkCase{"SlashesDotsAndDoubledSeparators", "d:/SHARED//./game/", MissingFolders::Refuse, 0,
                 "d:\\Shared\\Game"},
        WalkCase{"DotDotBackIntoAFolderThatIsThere", "D:\\New\\..\\shared\\GAME", MissingFolders::Refuse, 0,
                 "D:\\Shared\\Game"},
        WalkCase{"NewFoldersAtTheDrivesFolderJudged", "D:\\Games\\Game", MissingFolders::Judge, 0, "D:\\Games\\Game"},
        // Refused: another account could change what was judged.
        WalkCase{"AnotherUsersFolderOnTheWay", "D:\\Theirs\\Game", MissingFolders::Judge, EPERM, nullptr},
        WalkCase{"AnotherUsersLinkOnTheWay", "F:\\Game", MissingFolders::Refuse, EPERM, nullptr},
        WalkCase{"AFolderAnyoneMayWriteInWithoutTheStickyBit", "D:\\Open\\Game", MissingFolders::Make, EPERM, nullptr},
        WalkCase{"AStickyGameFolderAnyoneMayWriteIn", "D:\\Shared", MissingFolders::Judge, EPERM, nullptr},
        WalkCase{"ADefaultAclNamingAnotherUserOnTheWay", "D:\\Inheriting\\Game\\New", MissingFolders::Make, EPERM,
                 nullptr},
        WalkCase{"ADefaultAclNamingAnotherUserOnARootStickyFolder", "D:\\SharedInheriting\\Game", MissingFolders::Judge,
                 EPERM, nullptr},
        WalkCase{"AnAccessAclNamingAnotherUser", "D:\\Named\\Game", MissingFolders::Judge, EPERM, nullptr},
        // Refused: nothing passes by default.
        WalkCase{"AMissingFolderWhereOneMustBe", "D:\\Own\\Gone", MissingFolders::Refuse, ENOENT, nullptr},
        WalkCase{"AFileWhereAFolderMustBe", "D:\\Own\\file\\Game", MissingFolders::Make, ENOTDIR, nullptr},
        WalkCase{"AFileAtTheGameFoldersName", "D:\\Own\\file", MissingFolders::Judge, ENOTDIR, nullptr},
        WalkCase{"ALinkWhereAFolderMustBe", "D:\\Own\\link\\Game", MissingFolders::Make, ELOOP, nullptr},
        WalkCase{"ALinkAtTheGameFoldersName", "D:\\Own\\link", MissingFolders::Judge, ELOOP, nullptr},
        WalkCase{"ANameOfTwoFoldersByCase", "D:\\Own\\gAMES\\Game", MissingFolders::Judge, EILSEQ, nullptr},
        WalkCase{"AnUnknownDrive", "Q:\\Games", MissingFolders::Judge, EINVAL, nullptr},
        WalkCase{"NoDrive", "Games\\Foo", MissingFolders::Make, EINVAL, nullptr},
        WalkCase{"AUncPath", "\\\\server\\share\\Foo", MissingFolders::Make, EINVAL, nullptr},
        WalkCase{"AQuestionMark", "D:\\a?b", MissingFolders::Make, EINVAL, nullptr},
        WalkCase{"ABarBelowANewFolder", "D:\\Games\\a|b", MissingFolders::Make, EINVAL, nullptr},
        WalkCase{"AControlCharacter", "D:\\a\tb", MissingFolders::Make, EINVAL, nullptr},
        WalkCase{"ANameTooLongForTheHost", kTooLongBelowNewTop.c_str(), MissingFolders::Make, ENAMETOOLONG, nullptr},
        // Refused: the user may not have it.
        WalkCase{"RootsFolderTheUserMayNotWriteIn", "D:\\Locked", MissingFolders::Make, EACCES, nullptr},
        WalkCase{"TheUsersFolderBehindOneItMayNotPass", "D:\\Private\\Game", MissingFolders::Judge, EACCES, nullptr},
        WalkCase{"NewFoldersBehindOneTheUserMayNotPass", "D:\\Private\\Game\\Games\\Game", MissingFolders::Make, EACCES,
                 nullptr},
        WalkCase{"NewFoldersJudgedBehindOneTheUserMayNotPass", "D:\\Private\\Game\\New", MissingFolders::Judge, EACCES,
                 nullptr},
        WalkCase{"AMachineFolderNameAtTheDrivesFolder", "D:\\Windows\\Temp", MissingFolders::Make, EACCES, nullptr}),
    [](const ::testing::TestParamInfo<WalkCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(HeldFolderTest, ALongPathIsSpeltAsWritten)
{
    std::string deep = "D:";
    for (int level = 0; level < 63; ++level)
        deep += "\\abc";
    deep += "\\abcd";
    ASSERT_EQ(259u, deep.size());
    const Utilities::HeldFolder held = Utilities::holdFolder(deep, MissingFolders::Make, Poco::Logger::get("held"));
    ASSERT_TRUE(held) << held.reason();
    EXPECT_EQ(deep, held.windowsPath());
    EXPECT_EQ(user->uid, statOf(held.hostPath()).st_uid);
}

TEST_F(HeldFolderTest, ADrivesFolderIsSpeltWithItsSeparator)
{
    for (const char* path : {"D:", "d:\\", "D:\\.."})
    {
        const Utilities::HeldFolder held =
            Utilities::holdFolder(path, MissingFolders::Refuse, Poco::Logger::get("held"), FolderUse::Run);
        ASSERT_TRUE(held) << path << ": " << held.reason();
        EXPECT_EQ(std::string(1, path[0]) + ":\\", held.windowsPath()) << path;
        EXPECT_EQ(drive, held.hostPath()) << path;
    }
}

// The spelling a road stores back still names the folder it held once a name of another case
// is made beside one of its names; the spelling first asked for no longer names one folder.
TEST_F(HeldFolderTest, AHeldSpellingStaysWithItsFolderWhenANameOfAnotherCaseAppears)
{
    folder(drive + "/Games/FooBar", 0755, user->uid);
    const Utilities::HeldFolder first =
        Utilities::holdFolder("D:\\games\\foobar", MissingFolders::Refuse, Poco::Logger::get("held"));
    ASSERT_TRUE(first) << first.reason();
    EXPECT_EQ("D:\\Games\\FooBar", first.windowsPath());
    folder(drive + "/GAMES/FooBar", 0755, user->uid);
    const Utilities::HeldFolder again =
        Utilities::holdFolder(first.windowsPath(), MissingFolders::Refuse, Poco::Logger::get("held"));
    ASSERT_TRUE(again) << again.reason();
    EXPECT_EQ(drive + "/Games/FooBar", again.hostPath());
    EXPECT_EQ(EILSEQ,
              Utilities::holdFolder("D:\\games\\foobar", MissingFolders::Refuse, Poco::Logger::get("quiet")).error());
}

struct HostNameCase
{
    const char* name;
    std::string path;
    int error; // 0 or ENAMETOOLONG
};

class HostFolderNamesTest : public HeldFolderTest, public ::testing::WithParamInterface<HostNameCase>
{};

// Windows counts a name's limit of 255 in UTF-16 units, the host in bytes: a name of 100 CJK
// characters is one Windows takes and Linux does not.
TEST_P(HostFolderNamesTest, NamesToBeMadeFitTheHostsLimitInBytes)
{
    folder(drive + "/Games", 0755, user->uid);
    const Utilities::HeldFolder held =
        Utilities::holdFolder(GetParam().path, MissingFolders::Judge, Poco::Logger::get("quiet"));
    EXPECT_EQ(GetParam().error, held.error()) << held.reason();
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostFolderNamesTest,
    ::testing::Values(HostNameCase{"Ascii255", "D:\\Games\\" + std::string(255, 'a'), 0},
                      HostNameCase{"Ascii256", "D:\\Games\\" + std::string(256, 'a'), ENAMETOOLONG},
                      HostNameCase{"Cjk255Bytes", "D:\\Games\\" + repeated(kCjk, 85), 0},
                      HostNameCase{"Cjk258Bytes", "D:\\Games\\" + repeated(kCjk, 86), ENAMETOOLONG},
                      HostNameCase{"Cjk300BytesBelowANewFolder", kTooLongBelowNewTop, ENAMETOOLONG},
                      HostNameCase{"MixedWidths255Bytes", "D:\\" + repeated(kEmoji, 63) + "abc", 0},
                      HostNameCase{"MixedWidths256Bytes", "D:\\" + repeated(kEmoji, 63) + "abcd", ENAMETOOLONG},
                      HostNameCase{"LongNameOnTheWay", "D:\\" + std::string(256, 'a') + "\\Game", ENAMETOOLONG},
                      HostNameCase{"ManyShortNames", "D:\\" + repeated(std::string(250, 'b') + "\\", 3), 0}),
    [](const ::testing::TestParamInfo<HostNameCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(HeldFolderTest, AHostPathMustBeShorterThanPathMax)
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
        const Utilities::HeldFolder held =
            Utilities::holdFolder(path, MissingFolders::Judge, Poco::Logger::get("quiet"));
        EXPECT_EQ(bytes < PATH_MAX ? 0 : ENAMETOOLONG, held.error()) << bytes << " bytes: " << held.reason();
    }
}

TEST_F(HeldFolderTest, MadeFoldersAreTheUsersAndFoundOnesKeepTheirOwner)
{
    folder(drive + "/Shared", 01777, 0);
    ASSERT_TRUE(Utilities::holdFolder("D:\\Shared\\Games\\Foo", MissingFolders::Make, Poco::Logger::get("quiet")));
    EXPECT_EQ(std::make_tuple(0u, 041777u), std::make_tuple(statOf(drive + "/Shared").st_uid,
                                                            static_cast<unsigned>(statOf(drive + "/Shared").st_mode)));
    for (const char* made : {"/Shared/Games", "/Shared/Games/Foo"})
    {
        const struct stat info = statOf(drive + made);
        EXPECT_EQ(std::make_tuple(user->uid, user->gid, 040755u),
                  std::make_tuple(info.st_uid, info.st_gid, static_cast<unsigned>(info.st_mode)))
            << made;
    }
    // Directly in a game drive's folder the user gets the new folders too.
    ASSERT_TRUE(Utilities::holdFolder("D:\\Games\\Bar", MissingFolders::Make, Poco::Logger::get("quiet")));
    EXPECT_EQ(user->uid, statOf(drive + "/Games").st_uid);
    EXPECT_EQ(user->uid, statOf(drive + "/Games/Bar").st_uid);
}

// The folders are the user the caller names, whoever the session user is, and are made only
// while that user may act: a walk for a user who may no longer act makes nothing.
TEST_F(HeldFolderTest, FoldersAreMadeForTheNamedUserOnlyWhileItMayAct)
{
    folder(drive + "/Shared", 01777, 0);
    const std::optional<platform::SessionUser> daemon = platform::lookupUser("daemon");
    ASSERT_TRUE(daemon && daemon->uid != user->uid);
    bool mayAct = false;
    const Utilities::FolderUser named{daemon, [&mayAct] { return mayAct; }};
    const Utilities::HeldFolder refused = Utilities::holdFolder("D:\\Shared\\Games\\Foo", MissingFolders::Make,
                                                                Poco::Logger::get("quiet"), FolderUse::Write, named);
    EXPECT_EQ(ECANCELED, refused.error()) << refused.reason();
    EXPECT_FALSE(fs::exists(drive + "/Shared/Games"));

    mayAct = true;
    ASSERT_TRUE(Utilities::holdFolder("D:\\Shared\\Games\\Foo", MissingFolders::Make, Poco::Logger::get("quiet"),
                                      FolderUse::Write, named));
    EXPECT_EQ(daemon->uid, statOf(drive + "/Shared/Games/Foo").st_uid) << "the session user is nobody";
}

TEST_F(HeldFolderTest, AFolderOnAReadOnlyMountIsRefusedBeforeAnythingIsMade)
{
    folder(drive + "/Disc", 01777, 0);
    folder(drive + "/Disc/Game", 0755, user->uid);
    const std::string disc = drive + "/Disc";
    const int answer = platform::test::inOwnMountNamespace([&] {
        // The drive's Disc folder, read-only in this namespace.
        if (::mount(disc.c_str(), disc.c_str(), nullptr, MS_BIND, nullptr) != 0
            || ::mount(nullptr, disc.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return platform::test::kCannotMount;
        Poco::Logger& logger = Poco::Logger::get("quiet");
        const bool refused = !Utilities::holdFolder("D:\\Disc\\Game", MissingFolders::Judge, logger)
                             && !Utilities::holdFolder("D:\\Disc\\New", MissingFolders::Judge, logger)
                             && !Utilities::holdFolder("D:\\Disc\\Game\\Sub", MissingFolders::Make, logger);
        return refused ? platform::test::kHolds : platform::test::kFails;
    });
    if (answer == platform::test::kCannotMount)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(platform::test::kHolds, answer) << "a folder on a read-only mount was taken";
}

struct PlaceCase
{
    const char* name;
    bool gameDrive;     // on D:, else on Z:, the whole host
    const char* folder; // the existing parent, root's
    unsigned mode;      // its mode
    bool handedOver;
};

class HeldFolderPlaceTest : public HeldFolderTest, public ::testing::WithParamInterface<PlaceCase>
{};

TEST_P(HeldFolderPlaceTest, RootHandsOverOnlyWhatTheUserCouldHaveMade)
{
    const PlaceCase& place = GetParam();
    const std::string parent = (place.gameDrive ? drive : root.path() + "/host") + "/" + place.folder;
    folder(parent, place.mode, 0);
    std::string path = place.gameDrive ? "D:\\" + std::string(place.folder) + "\\Game" : "Z:" + parent + "/Game";
    for (char& c : path)
        c = c == '/' ? '\\' : c;
    LogCapture log(Poco::Logger::get("held"));
    EXPECT_EQ(place.handedOver, Utilities::holdFolder(path, MissingFolders::Make, Poco::Logger::get("held")).held());
    if (place.handedOver)
    {
        EXPECT_EQ(user->uid, statOf(parent + "/Game").st_uid);
        return;
    }
    EXPECT_FALSE(fs::exists(parent + "/Game"));
    ASSERT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_NE(std::string::npos, log.texts(Poco::Message::PRIO_ERROR)[0].find("may not create folders in"));
}

INSTANTIATE_TEST_SUITE_P(Places, HeldFolderPlaceTest,
                         ::testing::Values(PlaceCase{"RootsFolderOnTheWholeHost", false, "etc", 0755, false},
                                           PlaceCase{"WritableFolderOnTheWholeHost", false, "srv", 01777, true},
                                           PlaceCase{"RootsFolderOnAGameDrive", true, "Program Files", 0755, false},
                                           PlaceCase{"WritableFolderOnAGameDrive", true, "Library", 01777, true}),
                         [](const ::testing::TestParamInfo<PlaceCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

struct SharedFolderCase
{
    const char* name;
    const char* sessionUser;
    const char* owner; // user name; its primary group unless group is given
    const char* group; // nullptr: the owner's primary group
    unsigned mode;
    const char* acl; // an access ACL that grants rwx ("u:NAME", "g:NAME", "g:" the owning group), or nullptr
    std::uint16_t aclMask;
    bool othersMayChange;
};

class SharedFolderTest : public HeldFolderTest, public ::testing::WithParamInterface<SharedFolderCase>
{};

// The game folder D:\Game as the walk for running from it judges it. nobody's primary group
// (nogroup) is no group of its own; daemon's (daemon) is. users is a group anyone may be put in.
TEST_P(SharedFolderTest, AFolderOthersMayWriteInIsFound)
{
    const SharedFolderCase& shared = GetParam();
    root.set("ZELVO_SESSION_USER", shared.sessionUser);
    const std::string game = drive + "/Game";
    fs::create_directories(game);
    const auto owner = platform::lookupUser(shared.owner);
    ASSERT_TRUE(owner);
    ASSERT_EQ(0, ::chown(game.c_str(), owner->uid, shared.group ? groupId(shared.group) : owner->gid));
    ASSERT_EQ(0, ::chmod(game.c_str(), shared.mode));
    if (shared.acl && !acl(game, "system.posix_acl_access", aclGranting(shared.acl, shared.aclMask)))
        GTEST_SKIP() << "no ACLs on this file system";
    LogCapture log(Poco::Logger::get("held"));
    EXPECT_EQ(shared.othersMayChange, othersMayChange("D:\\Game"));
    EXPECT_EQ(shared.othersMayChange ? 1u : 0u, log.texts(Poco::Message::PRIO_ERROR).size());
    // A folder made in it is the user's, and its way passes only this folder.
    EXPECT_EQ(shared.othersMayChange && (shared.mode & 01000) == 0, othersMayChange("D:\\Game\\New"));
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
    bool othersMayChange;
};

class FolderWayTest : public HeldFolderTest, public ::testing::WithParamInterface<WayCase>
{};

// The game folder D:\Parent\Mid\Game, every folder on the way root's 0755 but the one changed.
TEST_P(FolderWayTest, AFolderOthersMaySwapIsFoundUpToTheHostsRoot)
{
    const WayCase& walked = GetParam();
    root.set("ZELVO_SESSION_USER", walked.sessionUser);
    fs::create_directories(drive + "/Parent/Mid");
    if (walked.gameOwner)
    {
        const auto owner = platform::lookupUser(walked.gameOwner);
        fs::create_directories(drive + "/Parent/Mid/Game");
        ASSERT_EQ(0, ::chown((drive + "/Parent/Mid/Game").c_str(), owner->uid, owner->gid));
    }
    const std::string changed = walked.changed == std::string(".") ? root.path() : root.path() + "/" + walked.changed;
    ASSERT_EQ(0, ::chown(changed.c_str(), userId(walked.owner), groupId(walked.group)));
    ASSERT_EQ(0, ::chmod(changed.c_str(), walked.mode));
    LogCapture log(Poco::Logger::get("held"));
    EXPECT_EQ(walked.othersMayChange, othersMayChange("D:\\Parent\\Mid\\Game"));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(walked.othersMayChange ? 1u : 0u, errors.size());
    // The folder on the way is named, unless the game folder is another user's itself.
    const std::string why =
        walked.gameOwner && userId(walked.gameOwner) != userId(walked.sessionUser) && userId(walked.gameOwner) != 0
            ? ": it belongs to another user"
            : "on its way, '" + changed + "'";
    if (walked.othersMayChange)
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

TEST_F(HeldFolderTest, TheWayIsWalkedWhereLinksLeadAsWellAsWhereTheyAre)
{
    // D: is a link to a folder in a folder anyone may write in.
    fs::create_directories(root.path() + "/open/drive/Game");
    ::chmod((root.path() + "/open").c_str(), 0777);
    fs::create_directory_symlink(root.path() + "/open/drive", root.path() + "/linked");
    root.set("ZELVO_DRIVES", "D=" + root.path() + "/linked");
    for (const char* path : {"D:\\Game", "D:\\New"})
        EXPECT_TRUE(othersMayChange(path)) << path;
    // Where it is: the link in a folder anyone may write in.
    ::chmod((root.path() + "/open").c_str(), 0755);
    fs::create_directories(root.path() + "/links");
    fs::create_directory_symlink(root.path() + "/open/drive", root.path() + "/links/d");
    root.set("ZELVO_DRIVES", "D=" + root.path() + "/links/d");
    EXPECT_FALSE(othersMayChange("D:\\Game"));
    ::chmod((root.path() + "/links").c_str(), 0777);
    for (const char* path : {"D:\\Game", "D:\\New"})
        EXPECT_TRUE(othersMayChange(path)) << path;
}

TEST_F(HeldFolderTest, EveryFolderALinkPassesCountsAndSoDoesTheLinksOwner)
{
    // D: leads through a link of root's that lies in a folder anyone may write in, to a folder of
    // root's alone: there the link can be swapped for one to another folder.
    fs::create_directories(root.path() + "/open");
    fs::create_directory_symlink(root.path() + "/clean", root.path() + "/open/hop");
    fs::create_directory_symlink(root.path() + "/open/hop", root.path() + "/through");
    root.set("ZELVO_DRIVES", "D=" + root.path() + "/through");
    EXPECT_FALSE(othersMayChange("D:\\Game"));
    ::chmod((root.path() + "/open").c_str(), 0777);
    for (const char* path : {"D:\\Game", "D:\\New"})
        EXPECT_TRUE(othersMayChange(path)) << path;
    // A relative link that climbs out through "..": the folders it passes count as well.
    ::chmod((root.path() + "/open").c_str(), 0755);
    fs::remove(root.path() + "/through");
    fs::create_directory_symlink("open/../open/hop", root.path() + "/through");
    EXPECT_FALSE(othersMayChange("D:\\Game"));
    ::chmod((root.path() + "/open").c_str(), 0777);
    EXPECT_TRUE(othersMayChange("D:\\Game"));

    // Where entries are left to their owners (1777), a link of another user's is that user's to swap.
    ::chmod((root.path() + "/open").c_str(), 01777);
    EXPECT_FALSE(othersMayChange("D:\\Game"));
    ASSERT_EQ(0, ::lchown((root.path() + "/open/hop").c_str(), kOther, kOther));
    EXPECT_TRUE(othersMayChange("D:\\Game"));
}

struct GameDriveCase
{
    const char* name;
    const char* sessionUser;
    const char* changed; // "area" (the folder that holds the drive's folder) or "area/Drive"
    const char* group;
    unsigned mode;
    const char* aclUser; // named in an access ACL entry that gives rwx; nullptr: no ACL
    bool rootMakes;
};

class GameDriveTest : public HeldFolderTest, public ::testing::WithParamInterface<GameDriveCase>
{};

// H: is area/Drive, root's 0755 under root's 0755 but the one changed: root makes a game's
// first folder there for the user only when no one but root may change the drive's folder or
// a folder on its way (whoever may could swap the drive's folder for another folder of root's).
TEST_P(GameDriveTest, RootMakesAGamesFolderOnlyWhereOnlyRootMayChangeTheWay)
{
    const GameDriveCase& drives = GetParam();
    root.set("ZELVO_SESSION_USER", drives.sessionUser);
    const std::string area = root.path() + "/area";
    folder(area + "/Drive", 0755, 0);
    ::chmod(area.c_str(), 0755);
    root.set("ZELVO_DRIVES", "H=" + area + "/Drive");
    const std::string changed = root.path() + "/" + drives.changed;
    ASSERT_EQ(0, ::chown(changed.c_str(), 0, groupId(drives.group)));
    ASSERT_EQ(0, ::chmod(changed.c_str(), drives.mode));
    if (drives.aclUser && !acl(changed, "system.posix_acl_access", aclGranting(drives.aclUser, 7)))
        GTEST_SKIP() << "no ACLs on this file system";
    const auto before = treeOf(area);

    EXPECT_EQ(drives.rootMakes,
              Utilities::holdFolder("H:\\Game", MissingFolders::Make, Poco::Logger::get("quiet")).held());
    if (drives.rootMakes)
        EXPECT_EQ(userId(drives.sessionUser), statOf(area + "/Drive/Game").st_uid);
    else
        EXPECT_EQ(before, treeOf(area));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, GameDriveTest,
    ::testing::Values(
        GameDriveCase{"RootsAlone", "nobody", "area", "root", 0755, nullptr, true},
        GameDriveCase{"AStickyFolderOnTheWay", "nobody", "area", "root", 01777, nullptr, true},
        GameDriveCase{"AFolderOnTheWayItsGroupMayWrite", "daemon", "area", "daemon", 0775, nullptr, false},
        GameDriveCase{"AFolderOnTheWayAnyoneMayWrite", "nobody", "area", "root", 0777, nullptr, false},
        GameDriveCase{"AnAclNamingTheUserOnTheWay", "nobody", "area", "root", 0755, "u:nobody", false},
        GameDriveCase{"AnAclNamingTheUserOnTheDrivesFolder", "nobody", "area/Drive", "root", 0755, "u:nobody", false}),
    [](const ::testing::TestParamInfo<GameDriveCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct MetFolderCase
{
    const char* name;
    const char* existing; // below the drive: made before the walk, with owner and mode
    const char* owner;
    unsigned mode;
    const char* path; // made
    bool taken;
};

class MetFolderTest : public HeldFolderTest, public ::testing::WithParamInterface<MetFolderCase>
{};

// A folder found on the way or at its end, rather than made, is taken only when no one else
// may write in it, nor swap what it holds; nothing of it is changed.
TEST_P(MetFolderTest, AFolderFoundIsTakenOnlyWhenNoOneElseMayWriteInIt)
{
    const MetFolderCase& met = GetParam();
    const std::string existing = drive + "/" + met.existing;
    folder(existing, met.mode, userId(met.owner));
    LogCapture log(Poco::Logger::get("held"));
    EXPECT_EQ(met.taken, Utilities::holdFolder(met.path, MissingFolders::Make, Poco::Logger::get("held")).held());
    if (met.taken)
        return;
    ASSERT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_NE(std::string::npos,
              log.texts(Poco::Message::PRIO_ERROR)[0].find("may be written by users other than the session user"))
        << log.texts(Poco::Message::PRIO_ERROR)[0];
    EXPECT_EQ(std::make_tuple(userId(met.owner), met.mode),
              std::make_tuple(statOf(existing).st_uid, static_cast<unsigned>(statOf(existing).st_mode & 07777)));
    EXPECT_FALSE(fs::exists(existing + "/Game"));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, MetFolderTest,
    ::testing::Values(MetFolderCase{"AnotherUsersFolderAnyoneMayWriteIn", "Game", "daemon", 0777, "D:\\Game", false},
                      MetFolderCase{"TheUsersFolderAnyoneMayWriteIn", "Game", "nobody", 0757, "D:\\Game", false},
                      MetFolderCase{"AnotherUsersStickyParent", "Shared", "daemon", 01777, "D:\\Shared\\Game", false},
                      MetFolderCase{"TheUsersFolder", "Game", "nobody", 0755, "D:\\Game", true}),
    [](const ::testing::TestParamInfo<MetFolderCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(HeldFolderTest, WithoutASessionUserTheFoldersStayRoots)
{
    root.unset("ZELVO_SESSION_USER");
    if (platform::activeSessionUser())
        GTEST_SKIP() << "this machine has a desktop session";
    LogCapture log(Poco::Logger::get("held"));
    ASSERT_TRUE(Utilities::holdFolder("D:\\Games\\Foo", MissingFolders::Make, Poco::Logger::get("held")));
    EXPECT_EQ(0u, statOf(drive + "/Games/Foo").st_uid);
    EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_WARNING).size());
}

// A service that is not root (a child that dropped to the user) makes the folders as itself,
// and only where it may write.
TEST_F(HeldFolderTest, AServiceThatIsNotRootMakesFoldersAsItselfWhereItMayWrite)
{
    folder(drive + "/Mine", 0755, user->uid);
    folder(drive + "/Closed", 0555, user->uid);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)
            _exit(2);
        Poco::Logger& quiet = Poco::Logger::get("quiet");
        const bool answers = Utilities::holdFolder("D:\\Mine\\Game", MissingFolders::Make, quiet)
                             && !Utilities::holdFolder("D:\\Closed", MissingFolders::Make, quiet)
                             && !Utilities::holdFolder("D:\\Closed\\Game", MissingFolders::Make, quiet);
        _exit(answers ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(user->uid, statOf(drive + "/Mine/Game").st_uid);
    EXPECT_FALSE(fs::exists(drive + "/Closed/Game"));
}

// A drive H: at <root>/home/Games, and root's 0755 folder <root>/roots with a file of root's.
// Root makes a game's first folder in a drive's folder for the user (where the user may not)
// only where the drive's folder and all of its way are root's: a part the user owns could aim
// the drive at any folder of root's. Where the drive's folder is the user's, the user makes the
// folders as itself.
struct DriveWayCase
{
    const char* name;
    bool homeIsUsers;  // <root>/home
    const char* games; // <root>/home/Games: "users" or "roots" folder, or "users-link" or "roots-link" to roots
    int answer;
};

class DriveWayTest : public HeldFolderTest, public ::testing::WithParamInterface<DriveWayCase>
{};

TEST_P(DriveWayTest, RootMakesTheFirstFolderOnlyInADriveOfRootsAlone)
{
    const DriveWayCase& place = GetParam();
    const std::string home = root.path() + "/home";
    const std::string games = home + "/Games";
    const std::string roots = root.path() + "/roots";
    root.set("ZELVO_DRIVES", "H=" + games);
    folder(home, 0755, place.homeIsUsers ? user->uid : 0);
    folder(roots, 0755, 0);
    file(roots + "/kept", 0600, 0);
    const std::string kind = place.games;
    if (kind == "users" || kind == "roots")
        folder(games, 0755, kind == "users" ? user->uid : 0);
    else
        link(roots, games, kind == "users-link" ? user->uid : 0);
    const auto before = treeOf(roots);
    Poco::Logger& quiet = Poco::Logger::get("quiet");
    EXPECT_EQ(place.answer, Utilities::holdFolder("H:\\evil2.d", MissingFolders::Judge, quiet).error());
    const Utilities::HeldFolder made = Utilities::holdFolder("H:\\evil2.d\\Sub", MissingFolders::Make, quiet);
    EXPECT_EQ(place.answer, made.error()) << made.reason();
    const std::string game = (kind == "users" || kind == "roots" ? games : roots) + "/evil2.d";
    if (place.answer != 0)
    {
        EXPECT_FALSE(fs::exists(game));
        EXPECT_EQ(before, treeOf(roots));
        return;
    }
    for (const std::string& folderMade : {game, game + "/Sub"})
        EXPECT_EQ(std::make_tuple(user->uid, 040755u),
                  std::make_tuple(statOf(folderMade).st_uid, static_cast<unsigned>(statOf(folderMade).st_mode)))
            << folderMade;
}

INSTANTIATE_TEST_SUITE_P(Ways, DriveWayTest,
                         ::testing::Values(DriveWayCase{"UsersLinkToRootsFolder", true, "users-link", EACCES},
                                           DriveWayCase{"RootsLinkInUsersFolder", true, "roots-link", EACCES},
                                           DriveWayCase{"RootsFolderInUsersFolder", true, "roots", EACCES},
                                           DriveWayCase{"UsersLinkInRootsFolder", false, "users-link", EACCES},
                                           DriveWayCase{"RootsLinkInRootsFolder", false, "roots-link", 0},
                                           DriveWayCase{"RootsFolderInRootsFolder", false, "roots", 0},
                                           DriveWayCase{"UsersOwnFolder", true, "users", 0}),
                         [](const ::testing::TestParamInfo<DriveWayCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

struct LogCase
{
    const char* name;
    const char* path;
    MissingFolders missing;
    const char* says; // "DRIVE" and "WAY" stand for the fixture's folders
};

class HeldFolderLogTest : public HeldFolderTest, public ::testing::WithParamInterface<LogCase>
{};

TEST_P(HeldFolderLogTest, ARefusalIsLoggedOnceWithTheFolderAndWhy)
{
    layOutCases();
    std::string says = GetParam().says;
    for (const auto& [name, folder] :
         {std::make_pair(std::string("DRIVE"), drive), std::make_pair(std::string("WAY"), way)})
        if (says.find(name) != std::string::npos)
            says.replace(says.find(name), name.size(), folder);
    LogCapture log(Poco::Logger::get("held"));
    EXPECT_FALSE(Utilities::holdFolder(GetParam().path, GetParam().missing, Poco::Logger::get("held")));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find(says)) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HeldFolderLogTest,
    ::testing::Values(
        LogCase{"OthersMayWriteOnTheWay", "D:\\Open\\Game", MissingFolders::Judge,
                "The folder 'D:\\Open\\Game' may be written by users other than the session user nobody and root: "
                "on its way, 'DRIVE/Open': anyone may write in it"},
        LogCase{"AnotherUsersLinkOnTheWay", "F:\\Game", MissingFolders::Refuse,
                "on its way, 'WAY/f': a link on its way belongs to another user"},
        LogCase{"Missing", "D:\\Own\\Gone", MissingFolders::Refuse,
                "Failed to create folder 'D:\\Own\\Gone', Details: "},
        LogCase{"NotWritable", "D:\\Locked", MissingFolders::Make,
                "The folder 'D:\\Locked' is not writable for the session user nobody, Details: "},
        LogCase{"NotReachable", "D:\\Private\\Game\\New", MissingFolders::Judge,
                "The folder 'D:\\Private\\Game\\New' is not writable for the session user nobody, Details: "}),
    [](const ::testing::TestParamInfo<LogCase>& paramInfo) { return std::string(paramInfo.param.name); });

// 4242 swaps its own 0777 folder and its own link (to the user's folder) at the game folder's
// name while the folder is walked: each walk sees one of them, and holds neither.
TEST_F(HeldFolderTest, AFolderAndALinkSwappedAtTheNameAreNeverHeld)
{
    folder(drive + "/Shared", 01777, 0);
    folder(drive + "/Shared/Mine", 0755, user->uid);
    folder(drive + "/Shared/.x", 0777, kOther);
    link("Mine", drive + "/Shared/Game", kOther);
    const std::string game = drive + "/Shared/Game";
    const std::string swapped = drive + "/Shared/.x";
    const char* const one = game.c_str();
    const char* const other = swapped.c_str();
    OtherAccount account([=] { ::renameat2(AT_FDCWD, one, AT_FDCWD, other, RENAME_EXCHANGE); });
    ASSERT_TRUE(account.running());
    constexpr int rounds = 2000;
    std::map<int, int> answers;
    const MissingFolders modes[] = {MissingFolders::Judge, MissingFolders::Refuse, MissingFolders::Make};
    for (int round = 0; round < rounds; ++round)
    {
        const Utilities::HeldFolder held =
            Utilities::holdFolder("D:\\Shared\\Game", modes[round % 3], Poco::Logger::get("quiet"));
        ++answers[held.error()];
    }
    EXPECT_EQ(0, answers[0]) << "of " << rounds << " rounds held";
    // Both states were met: the race ran.
    EXPECT_GT(answers[EPERM], 0);
    EXPECT_GT(answers[ELOOP], 0);
}

// 4242 makes its own 0777 folder at the name of a game folder the walk makes, and removes it:
// the walk holds only a folder it made, and leaves 4242's as it is.
TEST_F(HeldFolderTest, AFolderAnotherAccountMakesAtTheNameIsJudgedAsFoundAndLeftAsItIs)
{
    folder(drive + "/Shared", 01777, 0);
    const std::string game = drive + "/Shared/Game";
    const char* const at = game.c_str();
    OtherAccount account([=] {
        ::mkdir(at, 0777);
        ::rmdir(at);
    });
    ASSERT_TRUE(account.running());
    constexpr int rounds = 100;
    int held = 0;
    for (int round = 0; round < rounds; ++round)
    {
        const Utilities::HeldFolder made =
            Utilities::holdFolder("D:\\Shared\\Game", MissingFolders::Make, Poco::Logger::get("quiet"));
        const struct stat info = statOf(game);
        if (made)
        {
            ++held;
            struct stat opened
            {};
            ASSERT_EQ(0, ::fstat(made.descriptor(), &opened));
            EXPECT_EQ(std::make_tuple(user->uid, 040755u), std::make_tuple(opened.st_uid, opened.st_mode));
            ::rmdir(game.c_str());
        }
        else if (info.st_uid == kOther)
        {
            EXPECT_EQ(040777u, info.st_mode) << "another account's folder was changed";
        }
    }
    EXPECT_GT(held, 0) << "of " << rounds << " rounds";
}

// 4242's link at the name of a drive's folder that is not there yet, below root's 1777 folder,
// put there and taken away while the walk makes the drive's folder: root's private file it
// leads to keeps its mode.
TEST_F(HeldFolderTest, ADrivesFolderIsMadeWhereItIsNeverWhereALinkLeads)
{
    const std::string secret = root.path() + "/secret";
    file(secret, 0600, 0);
    const std::string name = way + "/e";
    const char* const target = secret.c_str();
    const char* const at = name.c_str();
    OtherAccount account([=] {
        ::symlink(target, at);
        ::unlink(at);
    });
    ASSERT_TRUE(account.running());
    constexpr int trials = 300;
    int changed = 0;
    int held = 0;
    for (int trial = 0; trial < trials; ++trial)
    {
        held += Utilities::holdFolder("E:\\Games", MissingFolders::Make, Poco::Logger::get("quiet")).held() ? 1 : 0;
        if ((statOf(secret).st_mode & 07777) != 0600 || statOf(secret).st_uid != 0)
            ++changed;
        ::chmod(secret.c_str(), 0600);
        ::rmdir((name + "/Games").c_str());
        ::rmdir(name.c_str());
    }
    EXPECT_EQ(0, changed) << "of " << trials << " trials (" << held << " held)";
}

// The parent kept is the folder the held one was found in, with its name there: what a removal
// of the held folder checks the entry against.
TEST_F(HeldFolderTest, TheParentKeptHoldsTheHeldFolderByItsName)
{
    layOutCases();
    folder(drive + "/Own/Games/Game", 0755, user->uid);
    const Utilities::HeldFolder held =
        Utilities::holdFolder("D:\\Own\\Games\\Game", MissingFolders::Refuse, Poco::Logger::get("quiet"));
    ASSERT_TRUE(held);
    struct stat own;
    struct stat entry;
    ASSERT_EQ(0, ::fstat(held.descriptor(), &own));
    ASSERT_EQ(0, ::fstatat(held.parentDescriptor(), "Game", &entry, AT_SYMLINK_NOFOLLOW));
    EXPECT_EQ(own.st_ino, entry.st_ino);
    EXPECT_EQ(own.st_dev, entry.st_dev);
}

TEST_F(HeldFolderTest, NoDescriptorOfAWalkOutlivesItsResult)
{
    layOutCases();
    folder(drive + "/Own/Games/Game/zgame", 0755, user->uid);
    file(drive + "/Own/Games/Game/zgame/game", 0755, user->uid);
    const std::size_t before = openDescriptors();
    {
        Poco::Logger& quiet = Poco::Logger::get("quiet");
        const Utilities::HeldFolder held = Utilities::holdFolder("D:\\Own\\Games\\Game", MissingFolders::Refuse, quiet);
        ASSERT_TRUE(held);
        EXPECT_EQ(before + 2, openDescriptors()) << "the held folder's own and its parent's";
        EXPECT_TRUE(held.program("zgame\\game.exe", quiet));
        EXPECT_FALSE(held.program("zgame\\none.exe", quiet));
        for (const char* path : {"D:\\Own\\New\\Game", "D:\\Own\\Gone", "D:\\Open\\Game", "D:\\Own\\link\\Game",
                                 "D:\\Own\\gAMES", "F:\\Game", "C:\\Games\\Beta"})
            for (const MissingFolders missing : {MissingFolders::Judge, MissingFolders::Refuse, MissingFolders::Make})
                Utilities::holdFolder(path, missing, quiet);
        EXPECT_EQ(before + 2, openDescriptors());
    }
    EXPECT_EQ(before, openDescriptors());
}

TEST(WindowsFolderNames, DeviceNamesAndNamesEndingInABlankOrADotAreRefused)
{
    struct NameCase
    {
        const char* path;
        bool allowed;
    };
    const NameCase cases[] = {
        {"D:\\Games\\Foo", true},
        {"D:\\CON", false},
        {"D:\\Games\\con", false},
        {"D:\\Games\\NUL.txt\\Foo", false},
        {"D:/aux/Foo", false},
        {"D:\\Games\\Prn.tar.gz", false},
        {"D:\\Games\\nul .txt", false},
        {"D:\\COM1", false},
        {"D:\\lpt9.log", false},
        {"D:\\COM\xC2\xB9", false},
        {"D:\\lpt\xC2\xB3.txt", false},
        {"D:\\Games\\Foo \\Bar", false},
        {"D:\\Games\\Foo.\\Bar", false},
        {"D:\\Games\\Foo ", false},
        {"D:\\Games\\Foo.", false},
        {"D:\\a?b", false},
        {"D:\\a\tb", false},
        // Names that only look like a device's.
        {"D:\\CONSOLE", true},
        {"D:\\Games\\con_1", true},
        {"D:\\COM0", true},
        {"D:\\COM10", true},
        {"D:\\LPT", true},
        {"D:\\Games\\nul-game.txt", true},
        {"D:\\Games\\.hidden", true},
        {"D:\\Games\\..\\Foo", true},
        {"D:\\Games\\.\\Foo\\", true},
        {"D:\\", true},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(c.allowed, Utilities::windowsAllowsFolderPath(c.path)) << c.path;
}

struct ProgramCase
{
    const char* name;
    const char* relative;
    const char* found; // below the game folder; nullptr: refused
};

class HeldProgramTest : public HeldFolderTest, public ::testing::WithParamInterface<ProgramCase>
{};

// The game folder D:\Game, the user's, with the user's zgame\game (its ".exe" dropped) and
// setup\dep.exe, and what others could have put below it.
TEST_P(HeldProgramTest, TheProgramIsJudgedDownToItsFile)
{
    const std::string game = drive + "/Game";
    folder(game, 0755, user->uid);
    for (const char* name : {"/zgame", "/setup", "/Dup", "/DUP"})
        folder(game + name, 0755, user->uid);
    folder(game + "/theirs", 0755, kOther);
    file(game + "/zgame/game", 0755, user->uid);
    file(game + "/setup/dep.exe", 0755, user->uid);
    file(game + "/setup/root.exe", 0755, 0);
    file(game + "/theirs/game", 0755, kOther);
    file(game + "/zgame/their.exe", 0755, kOther);
    file(game + "/zgame/open.exe", 0757, user->uid);
    file(game + "/Dup/x", 0755, user->uid);
    link(game + "/zgame/game", game + "/zgame/linked.exe", user->uid);
    const Utilities::HeldFolder held =
        Utilities::holdFolder("D:\\Game", MissingFolders::Refuse, Poco::Logger::get("held"));
    ASSERT_TRUE(held) << held.reason();
    LogCapture log(Poco::Logger::get("held"));
    const std::optional<Utilities::JudgedProgram> program =
        held.program(GetParam().relative, Poco::Logger::get("held"));
    if (GetParam().found == nullptr)
    {
        EXPECT_FALSE(program) << program->hostPath();
        EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
        return;
    }
    ASSERT_TRUE(program);
    EXPECT_EQ(game + "/" + GetParam().found, program->hostPath());
    const std::string found = GetParam().found;
    EXPECT_EQ(game + "/" + found.substr(0, found.rfind('/')), program->folderHostPath());
}

INSTANTIATE_TEST_SUITE_P(Programs, HeldProgramTest,
                         ::testing::Values(ProgramCase{"TheExeDropped", "zgame\\game.exe", "zgame/game"},
                                           ProgramCase{"NamesByCase", "ZGAME\\GAME", "zgame/game"},
                                           ProgramCase{"TheExeKept", "setup/dep.exe", "setup/dep.exe"},
                                           ProgramCase{"RootsFile", "setup\\root.exe", "setup/root.exe"},
                                           ProgramCase{"AnotherUsersFolder", "theirs\\game.exe", nullptr},
                                           ProgramCase{"AnotherUsersFile", "zgame\\their.exe", nullptr},
                                           ProgramCase{"AFileAnyoneMayWrite", "zgame\\open.exe", nullptr},
                                           ProgramCase{"ALink", "zgame\\linked.exe", nullptr},
                                           ProgramCase{"Missing", "zgame\\none.exe", nullptr},
                                           ProgramCase{"AFolder", "zgame", nullptr},
                                           ProgramCase{"ANameOfTwoFoldersByCase", "dup\\x", nullptr},
                                           ProgramCase{"AboveTheGameFolder", "..\\Game\\zgame\\game", nullptr}),
                         [](const ::testing::TestParamInfo<ProgramCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

struct MachineProgramCase
{
    const char* name;
    const char* path;    // "DRIVE" stands for D:'s host folder
    const char* found;   // below D:'s host folder; nullptr: refused
    const char* windows; // as held
};

class HoldProgramTest : public HeldFolderTest, public ::testing::WithParamInterface<MachineProgramCase>
{};

// D:\Program Files\App is root's 0755, as a machine program's folder is: the session user may
// not write in it. Beside it, what other accounts could have put on a program's way.
TEST_P(HoldProgramTest, AMachineProgramIsJudgedFromTheHostsRootToItsFile)
{
    const std::string app = drive + "/Program Files/App";
    folder(app, 0755, 0);
    folder(drive + "/Program Files/Theirs", 0755, kOther);
    folder(drive + "/Open/App", 0755, 0);
    folder(drive + "/Open", 0777, 0);
    file(app + "/app.exe", 0755, 0);
    file(app + "/tool", 0755, 0);
    file(app + "/their.exe", 0755, kOther);
    file(drive + "/Program Files/Theirs/app.exe", 0755, 0);
    file(drive + "/Open/App/app.exe", 0755, 0);
    fs::create_symlink(app + "/app.exe", app + "/link.exe");
    // Opened for reading without O_NONBLOCK, a FIFO would wait for a writer that never comes.
    ASSERT_EQ(0, ::mkfifo((app + "/fifo.exe").c_str(), 0755));
    std::string path = GetParam().path;
    if (path.rfind("DRIVE", 0) == 0)
        path = drive + path.substr(5);
    LogCapture log(Poco::Logger::get("held"));
    const std::optional<Utilities::JudgedProgram> program = Utilities::holdProgram(path, Poco::Logger::get("held"));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    if (GetParam().found == nullptr)
    {
        EXPECT_FALSE(program) << program->hostPath();
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(std::string::npos, errors.back().find("is not started")) << errors.back();
        return;
    }
    ASSERT_TRUE(program) << (errors.empty() ? std::string() : errors.back());
    const std::string found = drive + "/" + GetParam().found;
    EXPECT_EQ(found, program->hostPath());
    EXPECT_EQ(found.substr(0, found.rfind('/')), program->folderHostPath());
    EXPECT_EQ(GetParam().windows, program->windowsPath());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, HoldProgramTest,
    ::testing::Values(
        MachineProgramCase{"RootsProgramInRootsFolder", "D:\\Program Files\\App\\app.exe", "Program Files/App/app.exe",
                           "D:\\Program Files\\App\\app.exe"},
        MachineProgramCase{"AHostPath", "DRIVE/Program Files/App/app.exe", "Program Files/App/app.exe",
                           "D:\\Program Files\\App\\app.exe"},
        MachineProgramCase{"NamesByCase", "d:\\program files\\APP\\App.Exe", "Program Files/App/app.exe",
                           "d:\\Program Files\\App\\app.exe"},
        MachineProgramCase{"TheExeDropped", "D:\\Program Files\\App\\tool.exe", "Program Files/App/tool",
                           "D:\\Program Files\\App\\tool"},
        MachineProgramCase{"AFolderAnotherAccountOwns", "D:\\Program Files\\Theirs\\app.exe", nullptr, nullptr},
        MachineProgramCase{"AHostPathThroughAFolderAnotherAccountOwns", "DRIVE/Program Files/Theirs/app.exe", nullptr,
                           nullptr},
        MachineProgramCase{"AnotherAccountsFileInRootsFolder", "D:\\Program Files\\App\\their.exe", nullptr, nullptr},
        MachineProgramCase{"AFolderAnyoneMayWriteInOnTheWay", "D:\\Open\\App\\app.exe", nullptr, nullptr},
        MachineProgramCase{"ALinkAtTheProgramsName", "D:\\Program Files\\App\\link.exe", nullptr, nullptr},
        MachineProgramCase{"AFifoAtTheProgramsName", "D:\\Program Files\\App\\fifo.exe", nullptr, nullptr},
        MachineProgramCase{"Missing", "D:\\Program Files\\App\\none.exe", nullptr, nullptr},
        MachineProgramCase{"AMissingFolder", "D:\\Gone\\app.exe", nullptr, nullptr},
        MachineProgramCase{"NoFolder", "app.exe", nullptr, nullptr},
        MachineProgramCase{"AFolderForAProgram", "D:\\Program Files\\App\\", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<MachineProgramCase>& paramInfo) { return std::string(paramInfo.param.name); });

// A machine whose drives leave the host's "/" out: a host path below no drive is refused, as
// anything the walk cannot judge is.
TEST_F(HeldFolderTest, AHostPathNoDriveHoldsIsRefused)
{
    struct WithoutZ
    {
        WithoutZ() { platform::setDrive('Z', ""); }
        ~WithoutZ() { platform::setDrive('Z', "/"); }
    } withoutZ;
    const std::optional<Utilities::JudgedProgram> program =
        Utilities::holdProgram("/bin/sh", Poco::Logger::get("quiet"));
    EXPECT_FALSE(program) << program->hostPath();
}

} // namespace
