/*
 * Checks that UserFsIdentity changes the credentials of one thread for one scope, by reading them
 * back from the kernel and by trying file operations whose outcome depends on them. The fixture
 * looks up the user nobody and its groups, and skips its tests unless they run as root, since the
 * guard does nothing otherwise. A guard lives in an inner block, so that the checks after it see
 * the restored identity. The case where restoring fails runs in a child process, because it ends
 * in abort().
 */
#include "platform/UserFsIdentity.h"

#include "platform/Folders.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <linux/capability.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// The calling thread's credentials as the kernel shows them.
struct ThreadIdentity
{
    unsigned fsUid = 0;
    unsigned fsGid = 0;
    std::string groups; // as listed, blank-separated

    bool operator==(const ThreadIdentity& other) const
    {
        return fsUid == other.fsUid && fsGid == other.fsGid && groups == other.groups;
    }
};

// GoogleTest finds this overload by the argument's type and uses it to print both identities when
// a comparison fails.
void PrintTo(const ThreadIdentity& identity, std::ostream* os)
{
    *os << "fsuid " << identity.fsUid << ", fsgid " << identity.fsGid << ", groups [" << identity.groups << "]";
}

ThreadIdentity threadIdentity()
{
    // thread-self is needed here: /proc/self would show the process's main thread, whatever thread
    // asks.
    std::ifstream status("/proc/thread-self/status");
    ThreadIdentity identity;
    std::string line;
    while (std::getline(status, line))
    {
        std::istringstream fields(line);
        std::string key;
        unsigned real = 0, effective = 0, saved = 0;
        fields >> key;
        // The line lists the real, effective, saved and file-system ids in that order, so the
        // fourth number is wanted: "Uid: 0 0 0 65534" gives 65534. The Gid line has the same
        // layout.
        if (key == "Uid:")
            fields >> real >> effective >> saved >> identity.fsUid;
        else if (key == "Gid:")
            fields >> real >> effective >> saved >> identity.fsGid;
        else if (key == "Groups:")
        {
            std::string group;
            while (fields >> group)
                identity.groups += (identity.groups.empty() ? "" : " ") + group;
        }
    }
    return identity;
}

// Formats groups as the kernel shows them, in ascending order, whereas the user database may give
// another order. Sorting comes before the conversion to text, so 9 precedes 10.
std::string listed(std::vector<gid_t> groups)
{
    std::sort(groups.begin(), groups.end());
    std::string text;
    for (gid_t group : groups)
        text += (text.empty() ? "" : " ") + std::to_string(group);
    return text;
}

class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp makes the folder for its owner alone; the mode is opened up afterwards so that
        // the switched user can create files in it.
        char pattern[] = "/tmp/zelvo-identity-XXXXXX";
        path_ = ::mkdtemp(pattern);
        ::chmod(path_.c_str(), 0777);
    }
    ~TempFolder() { Poco::File(path_).remove(true); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class UserFsIdentityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so nobody_ is not dereferenced
        // while empty.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        nobody_ = platform::lookupUser("nobody");
        ASSERT_TRUE(nobody_);
        ASSERT_EQ(0, platform::userGroups(*nobody_, nobodyGroups_));
    }

    std::optional<platform::SessionUser> nobody_;
    std::vector<gid_t> nobodyGroups_;
};

// The thread takes the user's fsuid, fsgid and groups, while a thread that runs meanwhile
// keeps root's; the scope's end gives root's back, errno as it was.
TEST_F(UserFsIdentityTest, OnlyTheCallingThreadActsAsTheUserForTheScope)
{
    const ThreadIdentity root = threadIdentity();
    ASSERT_EQ(0u, root.fsUid);
    std::promise<void> switched;
    std::promise<ThreadIdentity> seen;
    // Started before the guard exists, because a new thread inherits the credentials of the thread
    // that creates it and would otherwise start out as the user.
    std::thread other([&] {
        switched.get_future().wait();
        seen.set_value(threadIdentity());
    });
    {
        const platform::UserFsIdentity identity(*nobody_);
        EXPECT_EQ(0, identity.error());
        EXPECT_TRUE(identity.switched());
        EXPECT_EQ((ThreadIdentity{nobody_->uid, nobody_->gid, listed(nobodyGroups_)}), threadIdentity());
        switched.set_value();
        // Waiting here keeps the guard alive until the other thread has read its identity.
        EXPECT_EQ(root, seen.get_future().get()) << "another thread meanwhile";
        // Set as the last step in the scope: the guard's destructor makes several system calls and
        // must still leave this value in place.
        errno = ENOSPC;
    }
    other.join();
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(root, threadIdentity());
}

// What the thread makes meanwhile is the user's, with the group asked for, and only where the
// user may make it: root's file capabilities are gone.
TEST_F(UserFsIdentityTest, WhatTheThreadMakesIsTheUsersAndOnlyWhereTheUserMay)
{
    TempFolder folder;
    const std::string closed = folder.path() + "/closed";
    // Root owns this folder and its mode admits nobody else, so only root's file capabilities or
    // ownership open it.
    ASSERT_EQ(0, ::mkdir(closed.c_str(), 0700));
    constexpr gid_t kGroup = 4343;
    {
        const platform::UserFsIdentity identity(*nobody_, kGroup);
        ASSERT_EQ(0, identity.error());
        // The mode 0600 plays no part in ownership: the kernel takes the new file's owner from the
        // fsuid and its group from the fsgid, here kGroup.
        const platform::Descriptor made(
            ::open((folder.path() + "/made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_GE(made.get(), 0);
        EXPECT_NE(0, ::mkdir((closed + "/refused").c_str(), 0700));
        EXPECT_EQ(EACCES, errno);
        // Without AT_EACCESS the kernel would judge by the real ids, which the guard leaves alone.
        EXPECT_NE(0, ::faccessat(AT_FDCWD, closed.c_str(), R_OK, AT_EACCESS));
    }
    struct stat info
    {};
    ASSERT_EQ(0, ::stat((folder.path() + "/made").c_str(), &info));
    EXPECT_EQ(nobody_->uid, info.st_uid);
    EXPECT_EQ(kGroup, info.st_gid);
    EXPECT_EQ(0, ::mkdir((closed + "/roots").c_str(), 0700)) << "root's rights are back";
}

// The thread's capabilities without CAP_SETGID, as a library the thread runs may leave them.
void dropSetGid()
{
    // A pid of 0 means the calling thread. Version 3 of the interface splits the capabilities over
    // two 32-bit words, hence the array.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, caps) != 0)
        std::_Exit(3);
    // CAP_SETGID is number 6, so it is bit 6 of the first word. Without it in the effective set,
    // the kernel refuses setgroups.
    caps[0].effective &= ~(1u << CAP_SETGID);
    if (::syscall(SYS_capset, &header, caps) != 0)
        std::_Exit(4);
}

// Root's groups that do not come back end the process as its fsuid would: the thread would go
// on with the user's groups.
TEST_F(UserFsIdentityTest, GroupsThatDoNotComeBackEndTheProcess)
{
    // The block runs in a child process. Its exit codes separate the other outcomes: 2 if the
    // switch did not happen, 3 or 4 if the capability calls failed, 0 if the guard returned
    // normally. In the expected course restore() fails to set the groups and aborts.
    EXPECT_EXIT(
        {
            {
                const platform::UserFsIdentity identity(*nobody_);
                if (!identity.switched())
                    std::_Exit(2);
                dropSetGid();
            }
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

// The fixture already ensures the caller is root, so it is the user's uid of 0 that makes enter()
// return early, with no error and nothing to restore.
TEST_F(UserFsIdentityTest, RootAsTheUserNeedsNoSwitch)
{
    const std::optional<platform::SessionUser> root = platform::lookupUser(0u);
    ASSERT_TRUE(root);
    const ThreadIdentity before = threadIdentity();
    const platform::UserFsIdentity identity(*root);
    EXPECT_EQ(0, identity.error());
    EXPECT_FALSE(identity.switched());
    EXPECT_EQ(before, threadIdentity());
}

} // namespace
