#include "platform/InstanceLock.h"

#include "platform/testing/TestRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace
