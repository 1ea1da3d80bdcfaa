#include "platform/InstanceLock.h"

#include "platform/testing/TestRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

namespace {

const char* const kName = "Global\\zelvoUniqueGuard_XYZ";

class InstanceLockTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;

    // Whether a fresh process finds the lock held (flock locks belong to open files, so a
    // child's own open is what another instance would do).
    static bool heldForAnotherProcess()
    {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(platform::InstanceLock::isHeldElsewhere(kName) ? 1 : 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    }
};

TEST_F(InstanceLockTest, TheFirstHolderKeepsOthersOutUntilItReleases)
{
    platform::InstanceLock first(kName);
    ASSERT_TRUE(first.tryAcquire());
    EXPECT_TRUE(first.isHeld());
    EXPECT_TRUE(heldForAnotherProcess());

    platform::InstanceLock second(kName);
    EXPECT_FALSE(second.tryAcquire());

    first.release();
    EXPECT_FALSE(heldForAnotherProcess());
    EXPECT_TRUE(second.tryAcquire());
}

TEST_F(InstanceLockTest, TheLockLivesInAFolderOthersCannotWrite)
{
    platform::InstanceLock lock(kName);
    ASSERT_TRUE(lock.tryAcquire());
    struct stat status
    {};
    ASSERT_EQ(0, ::stat((root.path() + "/run/zelvo/lock").c_str(), &status));
    EXPECT_EQ(0u, status.st_mode & (S_IWGRP | S_IWOTH));
}

// A user who may not make the lock folder or file (the browser plug-in's user starting the
// service) learns that no instance runs where there is no lock file, instead of failing.
TEST_F(InstanceLockTest, WithoutALockFileNobodyHoldsItEvenForAUserWhoCannotMakeOne)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user needs root";
    ::chmod(root.path().c_str(), 0755);
    const auto probeAsNobody = [] {
        const pid_t child = ::fork();
        if (child == 0)
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            try
            {
                ::_exit(platform::InstanceLock::isHeldElsewhere(kName) ? 1 : 0);
            }
            catch (...)
            {
                ::_exit(2);
            }
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(0, probeAsNobody()); // no lock folder
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/run/zelvo/lock"));

    platform::InstanceLock other("Global\another");
    ASSERT_TRUE(other.tryAcquire());
    EXPECT_EQ(0, probeAsNobody()); // the folder, but no file of that name

    platform::InstanceLock held(kName);
    ASSERT_TRUE(held.tryAcquire());
    EXPECT_EQ(1, probeAsNobody());
}

class UnsafeFolderTest : public InstanceLockTest, public ::testing::WithParamInterface<const char*>
{};

TEST_P(UnsafeFolderTest, AWorldWritableFolderOnTheWayIsRefused)
{
    const std::string folder = root.path() + GetParam();
    std::filesystem::create_directories(root.path() + "/run/zelvo/lock");
    ::chmod(folder.c_str(), 01777);
    platform::InstanceLock lock(kName);
    EXPECT_THROW(lock.tryAcquire(), Poco::SystemException);
    EXPECT_FALSE(lock.isHeld());
}

INSTANTIATE_TEST_SUITE_P(Folders, UnsafeFolderTest, ::testing::Values("/run", "/run/zelvo", "/run/zelvo/lock"));

TEST_F(InstanceLockTest, ALinkInPlaceOfTheLockFolderIsRefused)
{
    std::filesystem::create_directories(root.path() + "/run/zelvo");
    std::filesystem::create_directories(root.path() + "/elsewhere");
    std::filesystem::create_directory_symlink(root.path() + "/elsewhere", root.path() + "/run/zelvo/lock");
    platform::InstanceLock lock(kName);
    EXPECT_THROW(lock.tryAcquire(), Poco::SystemException);
}

// A process that opens the file and holds an flock on it (as the given account) until killed;
// returns once it holds it, or -1.
pid_t holdInChild(const std::string& file, uid_t uid)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(3);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "h", 1) != 1)
            ::_exit(4);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char signal = 0;
    const bool held = ::read(ready[0], &signal, 1) == 1;
    ::close(ready[0]);
    if (!held)
    {
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

void endChild(pid_t child)
{
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

struct FoundFile
{
    const char* what;
    unsigned mode;
    uid_t owner;
};

class FoundLockFileTest : public InstanceLockTest, public ::testing::WithParamInterface<FoundFile>
{};

// A lock file others could open (made before lock files were private), or one of another
// owner's, held by another account (uid 4242): a new private file takes its name, so what the
// other account holds locks nothing, and it cannot open the new one.
TEST_P(FoundLockFileTest, IsReplacedAndWhatAnotherAccountHoldsLocksNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another account needs root";
    ::chmod(root.path().c_str(), 0755);
    const std::string file = platform::InstanceLock::lockFolder() + "/zelvoUniqueGuard_XYZ.lock";
    const int made = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    ASSERT_EQ(0, ::fchmod(made, GetParam().mode));
    ASSERT_EQ(0, ::fchown(made, GetParam().owner, GetParam().owner));
    ::close(made);
    struct stat before;
    ASSERT_EQ(0, ::stat(file.c_str(), &before));
    const pid_t holder = holdInChild(file, 4242);
    ASSERT_GT(holder, 0);

    platform::InstanceLock lock(kName);
    EXPECT_TRUE(lock.tryAcquire());
    endChild(holder);
    struct stat after;
    ASSERT_EQ(0, ::stat(file.c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(0u, after.st_uid);
    EXPECT_EQ(0600u, after.st_mode & 0777);
    EXPECT_EQ(-1, holdInChild(file, 4242)); // cannot open it
}

INSTANTIATE_TEST_SUITE_P(Files, FoundLockFileTest,
                         ::testing::Values(FoundFile{"OpenableByAll", 0644, 0},
                                           FoundFile{"OfAnotherOwner", 0600, 4242}),
                         [](const auto& param) { return std::string(param.param.what); });

// An older lock file that others could open, held by a process of our own user (an instance
// started before lock files were private), is held: no second instance starts beside it.
TEST_F(InstanceLockTest, AnOlderLockFileHeldByOurOwnProcessStaysHeld)
{
    const std::string file = platform::InstanceLock::lockFolder() + "/zelvoUniqueGuard_XYZ.lock";
    const int made = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    ASSERT_EQ(0, ::fchmod(made, 0644));
    ::close(made);
    const pid_t holder = holdInChild(file, ::geteuid());
    ASSERT_GT(holder, 0);

    platform::InstanceLock lock(kName);
    EXPECT_FALSE(lock.tryAcquire());
    EXPECT_TRUE(heldForAnotherProcess());
    endChild(holder);
    EXPECT_TRUE(lock.tryAcquire());
    struct stat after;
    ASSERT_EQ(0, ::stat(file.c_str(), &after));
    EXPECT_EQ(0600u, after.st_mode & 0777);
}

} // namespace
