/*
 * Checks that NamedMutex objects shut one another out by name and scope, within one process and
 * between two. The fixture gives each test its own TestRoot, and the expected lock file paths are
 * built from its path. Objects contend through the lock file their name maps to, so a tryLock
 * refused while another object holds its lock shows that both names lead to one file. The last
 * test forks, to show that a killed holder's lock goes with it.
 */
#include "platform/NamedMutex.h"

#include "platform/testing/TestRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

using platform::NamedMutex;
using platform::test::TestRoot;

class NamedMutexTest : public ::testing::Test
{
protected:
    TestRoot root;
};

TEST_F(NamedMutexTest, ASecondHolderWaitsUntilTheFirstLetsGo)
{
    NamedMutex first("Global\\zelvo-service");
    NamedMutex second("Global\\zelvo-service");
    EXPECT_TRUE(first.tryLock());
    EXPECT_TRUE(first.tryLock()); // already held by this object
    EXPECT_FALSE(second.tryLock());
    first.unlock();
    EXPECT_TRUE(second.tryLock());
    // With a start of 0, rfind can match at index 0 alone, so this tests for a prefix.
    EXPECT_EQ(0u, second.lockFile().rfind(root.path() + "/run/zelvo/lock/", 0)) << second.lockFile();
}

TEST_F(NamedMutexTest, DestructionReleases)
{
    {
        NamedMutex held("Global\\zelvo-updater");
        held.lock();
    }
    NamedMutex next("Global\\zelvo-updater");
    EXPECT_TRUE(next.tryLock());
}

TEST_F(NamedMutexTest, NamesAreDistinctAcrossScopesAndCase)
{
    NamedMutex global("Global\\Tray");
    NamedMutex local("Local\\Tray");
    NamedMutex plain("tray");
    EXPECT_TRUE(global.tryLock());
    EXPECT_TRUE(local.tryLock());
    EXPECT_TRUE(plain.tryLock());
    EXPECT_NE(global.lockFile(), local.lockFile());
    NamedMutex plainSame("Tray"); // "Local\" is the default scope
    EXPECT_FALSE(plainSame.tryLock());
    const std::string privateFolder =
        ::geteuid() == 0 ? root.path() + "/run/zelvo/lock/user-0/" : root.path() + "/run/user/zelvo/lock/";
    EXPECT_EQ(0u, local.lockFile().rfind(privateFolder, 0)) << local.lockFile();
}

TEST_F(NamedMutexTest, OddCharactersStayInsideTheLockFolder)
{
    NamedMutex odd("Global\\../../etc/x y");
    EXPECT_TRUE(odd.tryLock());
    // Of the dots only the leading one is escaped; with every '/' turned into %2F the later ones
    // cannot act as a parent folder.
    EXPECT_EQ(root.path() + "/run/zelvo/lock/%2E.%2F..%2Fetc%2Fx%20y.lock", odd.lockFile());
    EXPECT_THROW(NamedMutex("Global\\"), Poco::InvalidArgumentException);
    EXPECT_THROW(NamedMutex("Global\\a\\b"), Poco::InvalidArgumentException);
}

TEST_F(NamedMutexTest, AnotherProcessHoldsItUntilItEnds)
{
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Made after the fork, so the parent shares no copy of the locked descriptor; such a copy
        // would keep the lock alive after the child's death.
        NamedMutex held("Global\\zelvo-single-instance");
        held.lock();
        char signal = 'l';
        if (::write(ready[1], &signal, 1) != 1)
            ::_exit(1);
        ::pause(); // until killed: the lock must go with the process
        ::_exit(0);
    }
    char signal = 0;
    // Blocks until the child holds the lock, so the tryLock below cannot win by running first.
    ASSERT_EQ(1, ::read(ready[0], &signal, 1));
    NamedMutex mine("Global\\zelvo-single-instance");
    EXPECT_FALSE(mine.tryLock());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(mine.tryLock());
    ::close(ready[0]);
    ::close(ready[1]);
}

} // namespace
