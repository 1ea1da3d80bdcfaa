/*
 * Drives the folder functions against real folders below a root of its own for each test, and
 * reads owner and mode back with stat instead of trusting the return value alone. Plain cases run
 * as any user; those that give folders to another account need root and are skipped or cut short
 * without it. The race tests let a second account keep changing a name while root makes folders
 * there, and count the trials in which something not root's was altered. The last tests check the
 * walk along links and the splitting of paths.
 */
#include "platform/Folders.h"

#include "platform/testing/OtherAccount.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using platform::test::TestRoot;

// Follows links. The result of stat is not looked at: a missing path gives the zeroed struct,
// which reads as owner 0 and mode 0.
struct stat statOf(const std::string& path)
{
    struct stat info
    {};
    ::stat(path.c_str(), &info);
    return info;
}

class FoldersTest : public ::testing::Test
{
protected:
    // The framework builds a new fixture object for each test, so no test sees the folders of
    // another.
    TestRoot root;
};

TEST_F(FoldersTest, NewFoldersGetTheirModeWhateverTheUmask)
{
    // With mkdir alone this mask would turn 0755 and 0750 both into 0700. It belongs to the whole
    // process, so it is put back before the checks.
    const mode_t previous = ::umask(077);
    EXPECT_EQ(0, platform::makeMachineFolders(root.path() + "/a/b/c", 0755));
    EXPECT_EQ(0, platform::makeFoldersBelow(root.path(), {"p", "q"}, 0750));
    ::umask(previous);
    // The folder made on the way must have the mode too, not just the last one.
    EXPECT_EQ(0755u, statOf(root.path() + "/a/b").st_mode & 0777);
    EXPECT_EQ(0755u, statOf(root.path() + "/a/b/c").st_mode & 0777);
    EXPECT_EQ(0750u, statOf(root.path() + "/p/q").st_mode & 0777);
}

TEST_F(FoldersTest, AFileInTheWayIsAnError)
{
    std::filesystem::create_directories(root.path() + "/a");
    std::ofstream(root.path() + "/a/file") << "x";
    // The file stands in the middle of the path, so the walk has to fail on entering it.
    EXPECT_EQ(ENOTDIR, platform::makeMachineFolders(root.path() + "/a/file/b", 0755));
    EXPECT_EQ(ENOTDIR, platform::makeFoldersBelow(root.path(), {"a", "file", "b"}, 0700));
}

TEST_F(FoldersTest, LinksBelowTheBaseAreRefused)
{
    std::filesystem::create_directories(root.path() + "/target");
    std::filesystem::create_directory_symlink(root.path() + "/target", root.path() + "/link");
    EXPECT_EQ(ELOOP, platform::makeFoldersBelow(root.path(), {"link", "x"}, 0700));
    // The error alone would not show that nothing was made behind the link before the refusal.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/target/x"));
    EXPECT_EQ(0, platform::makeMachineFolders(root.path() + "/link/y", 0755)); // machine paths may hold links
}

TEST_F(FoldersTest, PrivateFoldersAreTightenedAndHandedToTheirOwner)
{
    std::filesystem::create_directories(root.path() + "/open");
    ::chmod((root.path() + "/open").c_str(), 0777);
    // With uid -1 the caller must own the folder, which holds as the test made it. Dropping group
    // and other access takes 0777 to 0700.
    EXPECT_EQ(0, platform::makeFoldersBelow(root.path(), {"open"}, 0700, -1, -1, true));
    EXPECT_EQ(0700u, statOf(root.path() + "/open").st_mode & 0777);
    if (::geteuid() != 0)
        return;
    // Both missing folders go to the user, the one on the way included; otherwise the user could
    // not reach the last one.
    EXPECT_EQ(0, platform::makeFoldersBelow(root.path(), {"given", "away"}, 0700, 65534, 65534, true));
    EXPECT_EQ(65534u, statOf(root.path() + "/given/away").st_uid);
    EXPECT_EQ(65534u, statOf(root.path() + "/given").st_uid);
    // Uid -1 now asks for root as the owner, but the folder is 65534's. Being root does not excuse
    // the mismatch.
    EXPECT_EQ(EACCES, platform::makeFoldersBelow(root.path(), {"given", "away"}, 0700, -1, -1, true));
}

// Root makes a user's folders as that user: in the user's own folder they are the user's from
// their making; in root's folder whose group may write (someone else could put a folder at the
// name) nothing is made; in root's own 0755 folder root makes it and hands it over.
TEST_F(FoldersTest, AUsersFoldersAreMadeAsTheUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string own = root.path() + "/own";
    const std::string grouped = root.path() + "/grouped";
    const std::string roots = root.path() + "/roots";
    for (const std::string& folder : {own, grouped, roots})
        std::filesystem::create_directories(folder);
    // Setting the modes below comes after the making, so the umask has no say in them. The root
    // gets 0755 so that account 65534 can pass through it.
    ASSERT_EQ(0, ::chown(own.c_str(), 65534, 65534));
    ::chmod(own.c_str(), 0755);
    ::chmod(grouped.c_str(), 0775);
    ::chmod(roots.c_str(), 0755);
    ::chmod(root.path().c_str(), 0755);
    EXPECT_EQ(0, platform::makeFoldersBelow(own, {"Desktop"}, 0700, 65534, 65534));
    // The whole st_mode is compared: 040000 for a folder plus 0700, so a stray set-id or sticky
    // bit would fail as well.
    EXPECT_EQ(
        std::make_tuple(65534u, 040700u),
        std::make_tuple(statOf(own + "/Desktop").st_uid, static_cast<unsigned>(statOf(own + "/Desktop").st_mode)));
    EXPECT_EQ(EACCES, platform::makeFoldersBelow(grouped, {"Desktop"}, 0700, 65534, 65534));
    EXPECT_FALSE(std::filesystem::exists(grouped + "/Desktop"));
    EXPECT_EQ(0, platform::makeFoldersBelow(roots, {"Desktop"}, 0700, 65534, 65534));
    EXPECT_EQ(65534u, statOf(roots + "/Desktop").st_uid);
}

// Another account races the folders made in a sticky folder (root's 1777) for their names.
class FoldersRaceTest : public FoldersTest
{
protected:
    // A skip in SetUp also keeps the test body from running.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for another account";
        ::chmod(root.path().c_str(), 0755);
        // In a sticky folder anyone may add a name, but an ordinary account cannot remove or
        // rename what root made there.
        std::filesystem::create_directories(sticky);
        ::chmod(sticky.c_str(), 01777);
    }

    static constexpr int kTrials = 300;
    // The base fixture is built first, so root is ready when this is initialised.
    const std::string sticky = root.path() + "/sticky";
};

TEST_F(FoldersRaceTest, ALinkPutAtAMachineFoldersNameNeverHasWhatItNamesChanged)
{
    // Root's private file, and the other account's link to it put at the name and taken away.
    const std::string secret = root.path() + "/secret";
    std::ofstream(secret) << "x";
    ::chmod(secret.c_str(), 0600);
    const std::string name = sticky + "/drive";
    // Plain pointers are captured, so the other account's steps are two system calls and no string
    // work. The strings they point into are declared before it and outlive it.
    const char* const target = secret.c_str();
    const char* const at = name.c_str();
    platform::test::OtherAccount other([=] {
        ::symlink(target, at);
        ::unlink(at);
    });
    ASSERT_TRUE(other.running());
    // The name changes between a look-up and a mkdir in a few of them.
    constexpr int trials = 10 * kTrials;
    int changed = 0;
    for (int trial = 0; trial < trials; ++trial)
    {
        // The result is ignored, since losing the race may rightly fail. What counts is the
        // secret: a mode set through the link would make its 0600 into 0755. Mode and names are
        // then reset for the next trial, sub first because rmdir takes only empty folders.
        platform::makeMachineFolders(name + "/sub", 0755);
        if ((statOf(secret).st_mode & 07777) != 0600)
            ++changed;
        ::chmod(secret.c_str(), 0600);
        ::rmdir((name + "/sub").c_str());
        ::rmdir(name.c_str());
    }
    EXPECT_EQ(0, changed) << "of " << trials << " trials";
    EXPECT_EQ(0u, statOf(secret).st_uid);
}

TEST_F(FoldersRaceTest, AFolderSomeoneElseMadeAtTheNameIsLeftAsItIs)
{
    // The other account's folder (0777) made at the name and removed.
    const std::string name = sticky + "/x";
    const char* const at = name.c_str();
    platform::test::OtherAccount other([=] {
        ::mkdir(at, 0777);
        ::rmdir(at);
    });
    ASSERT_TRUE(other.running());
    int changed = 0;
    for (int trial = 0; trial < kTrials; ++trial)
    {
        // Both functions face the same race, so 300 rounds give 600 attempts.
        for (const bool machine : {true, false})
        {
            if (machine)
                platform::makeMachineFolders(name, 0700);
            else
                platform::makeFoldersBelow(sticky, {"x"}, 0700);
            const struct stat info = statOf(name);
            // The mode asked for is 0700, so a folder of the other account that was wrongly
            // changed no longer shows 0777.
            if (info.st_uid == platform::test::OtherAccount::kUid && (info.st_mode & 07777) != 0777)
                ++changed;
            // Left in place, root's folder would block the other account's mkdir in later rounds.
            // A missing name also reads as owner 0; rmdir then just fails.
            if (info.st_uid == 0)
                ::rmdir(name.c_str());
        }
    }
    EXPECT_EQ(0, changed) << "of " << 2 * kTrials << " folders made";
}

TEST_F(FoldersTest, AWalkLinkByLinkMeetsEveryFolderAndLinkTheHostPasses)
{
    namespace fs = std::filesystem;
    const std::string top = root.path();
    fs::create_directories(top + "/real/Game");
    fs::create_directories(top + "/open");
    // An absolute link, and a relative one that climbs out of the folder it lies in.
    fs::create_directory_symlink(top + "/real", top + "/open/hop");
    fs::create_directory_symlink("open/../open/hop", top + "/way");
    std::vector<std::string> met;
    const auto note = [&met](const platform::WayEntry& entry) {
        // Gives entries such as "link /t/way in /t", so type, path and folder are compared in one
        // string.
        met.push_back((S_ISLNK(entry.info.st_mode) ? "link " : "") + entry.path + " in " + entry.folder);
        return true;
    };
    std::string resolved;
    ASSERT_EQ(0, platform::walkLinkByLink(top + "/way/./Game", note, resolved));
    EXPECT_EQ(top + "/real/Game", resolved);
    // Each link in the folder it lies in, the folders its target passes, what the path climbs through.
    for (const std::string& expected :
         {"link " + top + "/way in " + top, "link " + top + "/open/hop in " + top + "/open", top + "/real in " + top,
          top + "/real/Game in " + top + "/real"})
        EXPECT_EQ(1, std::count(met.begin(), met.end(), expected)) << expected;
    // The target of way enters open, leaves it by ".." and enters it again. The step back up is
    // not reported as an entry.
    EXPECT_EQ(2, std::count(met.begin(), met.end(), top + "/open in " + top));
    const std::string parent = fs::path(top).parent_path().string();
    EXPECT_EQ(2, std::count(met.begin(), met.end(), top + " in " + parent)) << "the absolute link is walked from /";

    // The walk stops at Missing, before Sub is looked at, and resolved already has way replaced by
    // real.
    EXPECT_EQ(ENOENT, platform::walkLinkByLink(top + "/way/Missing/Sub", note, resolved));
    EXPECT_EQ(top + "/real/Missing", resolved);
    // The visitor refuses the first link, so resolved names the link itself and not its target.
    EXPECT_EQ(ECANCELED, platform::walkLinkByLink(
                             top + "/way/Game",
                             [](const platform::WayEntry& entry) { return !S_ISLNK(entry.info.st_mode); }, resolved));
    EXPECT_EQ(top + "/way", resolved);
    // The link names itself, so following it never ends without the limit on links.
    fs::create_directory_symlink(top + "/loop", top + "/loop");
    EXPECT_EQ(ELOOP, platform::walkLinkByLink(top + "/loop/Game", note, resolved));
}

TEST(HostPathComponentsTest, LeavesOutEmptyNames)
{
    using Parts = std::vector<std::string>;
    EXPECT_EQ(Parts{}, platform::hostPathComponents(""));
    EXPECT_EQ(Parts{}, platform::hostPathComponents("//"));
    EXPECT_EQ((Parts{"home", "user"}), platform::hostPathComponents("/home//user/"));
    // A relative path is split as well, and a space is part of the name.
    EXPECT_EQ((Parts{"a", "b c"}), platform::hostPathComponents("a/b c"));
}

} // namespace
