/*
 * Checks the own folder's two promises on a real file system: links are removed without touching
 * their targets, and one open file at a time holds the lock. The fixture builds a game folder,
 * where each test plants its links or lock file, and an outside folder whose keep.txt serves as
 * the target that must survive. Calls go through the game folder's descriptor, while results are
 * checked by path, so the tests also show that both lead to the same place.
 */
#include "platform/OwnFolder.h"

#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using platform::Descriptor;
using platform::test::TestRoot;

// Each test starts with an open descriptor on the empty game folder and exactly one entry outside.
// gameFolder is declared after root, so it is closed before root is destroyed.
class OwnFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(game());
        fs::create_directories(outside());
        std::ofstream(outside() + "/keep.txt") << "keep";
        gameFolder.reset(::open(game().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(gameFolder.get(), 0);
    }

    std::string game() const { return root.path() + "/game"; }
    std::string outside() const { return root.path() + "/outside"; }
    std::size_t outsideEntries() const
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()));
    }

    TestRoot root;
    Descriptor gameFolder;
};

TEST_F(OwnFolderTest, WhatStandsInPlaceOfTheFolderIsReplacedNeverFollowed)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::string&)> plant;
        bool replaced;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, false},
        {"a folder", [](const std::string& at) { fs::create_directory(at); }, false},
        {"a link to a folder outside", [this](const std::string& at) { fs::create_directory_symlink(outside(), at); },
         true},
        {"a dangling link", [this](const std::string& at) { fs::create_symlink(outside() + "/none", at); }, true},
        {"a file", [](const std::string& at) { std::ofstream(at) << "x"; }, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string at = game() + "/own";
        // Removes a link itself and not its target, so one case's leftovers neither reach the next
        // nor harm the outside folder.
        fs::remove_all(at);
        c.plant(at);
        // Starts as the opposite of the expected answer, so a call that leaves the flag unset
        // fails the check below.
        bool replaced = !c.replaced;
        Descriptor own(platform::openOwnFolder(gameFolder.get(), "own", 0755, &replaced));
        ASSERT_GE(own.get(), 0) << std::strerror(errno);
        EXPECT_EQ(c.replaced, replaced);
        // symlink_status looks at the entry itself; is_directory on the plain path would also
        // accept a link to a folder.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
        // What the descriptor reaches is the folder in the game folder, not one elsewhere.
        Descriptor file(::openat(own.get(), "probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_GE(file.get(), 0);
        EXPECT_TRUE(fs::exists(at + "/probe"));
        // keep.txt is the one entry; a probe file created through a followed link would make it
        // two.
        EXPECT_EQ(1u, outsideEntries());
    }
    // ".." is refused as a name before the file system is touched, hence EINVAL.
    EXPECT_EQ(-1, platform::openOwnFolder(gameFolder.get(), "..", 0755));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(OwnFolderTest, LinksAtAnyDepthAreRemovedAndTheirTargetsKept)
{
    fs::create_directories(game() + "/own/deeper");
    std::ofstream(game() + "/own/file.txt") << "ours";
    fs::create_symlink(outside() + "/keep.txt", game() + "/own/cache.txt");
    fs::create_directory_symlink(outside(), game() + "/own/folder");
    fs::create_symlink(outside() + "/keep.txt", game() + "/own/deeper/download");
    Descriptor own(platform::openOwnFolder(gameFolder.get(), "own", 0755));
    ASSERT_GE(own.get(), 0);

    // Two links directly in own plus one in deeper, which the recursive call counts, make 3. The
    // link to the outside folder counts as a link and is not entered, so keep.txt stays.
    EXPECT_EQ(3, platform::removeLinksBelow(own.get()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() + "/own/cache.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() + "/own/folder")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() + "/own/deeper/download")));
    EXPECT_TRUE(fs::is_regular_file(game() + "/own/file.txt"));
    EXPECT_TRUE(fs::is_regular_file(outside() + "/keep.txt"));
    // The same descriptor is listed again from its start: 0 means no link is left, and file.txt is
    // not counted.
    EXPECT_EQ(0, platform::removeLinksBelow(own.get()));
}

TEST_F(OwnFolderTest, OneHolderOfTheLockAtATimeAndTheKernelDropsItWithItsHolder)
{
    const std::string lockFile = game() + "/.lock";
    EXPECT_FALSE(platform::isLockedFile(lockFile)) << "a missing file is not locked";
    EXPECT_FALSE(fs::exists(lockFile)) << "the probe creates nothing";

    // Another process holds the lock, then dies without letting it go.
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0)
    {
        // The lock file is opened after the fork, so the child alone has the locked descriptor and
        // its death releases the lock. gameFolder is inherited, but no lock is taken on it.
        const int fd = platform::tryLockBelow(gameFolder.get(), ".lock");
        const char result = fd >= 0 ? '1' : '0';
        (void)!::write(ready[1], &result, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char result = 0;
    // Waits until the child has tried the lock; '1' says it got it, so the probes below do not
    // race with it.
    ASSERT_EQ(1, ::read(ready[0], &result, 1));
    ::close(ready[0]);
    ASSERT_EQ('1', result);

    EXPECT_TRUE(platform::isLockedFile(lockFile));
    EXPECT_EQ(-1, platform::tryLockBelow(gameFolder.get(), ".lock"));
    EXPECT_EQ(EWOULDBLOCK, errno);

    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    // Asked after waitpid, when the child is gone and its descriptors are closed. The lock file
    // itself remains, and the next tryLockBelow opens it again.
    EXPECT_FALSE(platform::isLockedFile(lockFile));
    Descriptor mine(platform::tryLockBelow(gameFolder.get(), ".lock"));
    ASSERT_GE(mine.get(), 0);
    EXPECT_TRUE(platform::isLockedFile(lockFile));
    // Within one process too, a second open file is refused while the first holds the lock.
    EXPECT_EQ(-1, platform::tryLockBelow(gameFolder.get(), ".lock"));
    mine.reset();
    // Closing the descriptor is what lets go; no separate unlock is called.
    EXPECT_FALSE(platform::isLockedFile(lockFile));
}

TEST_F(OwnFolderTest, TheLockFileIsNeverReachedThroughALink)
{
    fs::create_symlink(outside() + "/keep.txt", game() + "/.lock");
    EXPECT_EQ(-1, platform::tryLockBelow(gameFolder.get(), ".lock"));
    // The link's target exists, so the refusal comes from O_NOFOLLOW and not from a missing file.
    // The probe also declines to open the link, and so reports no lock.
    EXPECT_EQ(ELOOP, errno);
    EXPECT_FALSE(platform::isLockedFile(game() + "/.lock"));
}

} // namespace
