#include "common/HeldFolder.h"

#include "common/testing/LogCapture.h"
#include "platform/testing/OtherAccount.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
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
// 4242's and root's; C: is the default drive, not made yet.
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
        WalkCase{"AnUnknownDrive", "Q:\\Games", MissingFolders::Judge, EINVAL, nullptr}),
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

TEST_F(HeldFolderTest, ARefusalIsLoggedWithTheFolderAndWhy)
{
    layOutCases();
    LogCapture log(Poco::Logger::get("held"));
    EXPECT_FALSE(Utilities::holdFolder("D:\\Open\\Game", MissingFolders::Judge, Poco::Logger::get("held")));
    EXPECT_FALSE(Utilities::holdFolder("D:\\Own\\Gone", MissingFolders::Refuse, Poco::Logger::get("held")));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("The folder 'D:\\Open\\Game' may be written by users other than the session user nobody and root: on "
              "its way, '"
                  + drive + "/Open': anyone may write in it",
              errors[0]);
    EXPECT_NE(std::string::npos, errors[1].find("Failed to create folder 'D:\\Own\\Gone', Details: ")) << errors[1];
}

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
    EXPECT_EQ("Game", held.nameInParent());
    struct stat own;
    struct stat entry;
    ASSERT_EQ(0, ::fstat(held.descriptor(), &own));
    ASSERT_EQ(0, ::fstatat(held.parentDescriptor(), held.nameInParent().c_str(), &entry, AT_SYMLINK_NOFOLLOW));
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
    const std::optional<std::string> program = held.program(GetParam().relative, Poco::Logger::get("held"));
    if (GetParam().found == nullptr)
    {
        EXPECT_FALSE(program) << *program;
        EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
        return;
    }
    ASSERT_TRUE(program);
    EXPECT_EQ(game + "/" + GetParam().found, *program);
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

} // namespace
