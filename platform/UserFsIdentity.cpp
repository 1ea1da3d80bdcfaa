#include "platform/UserFsIdentity.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr auto kAskOnly = static_cast<unsigned>(-1); // an invalid id: the call only answers

// Raw system calls: each sets the calling thread's credentials alone, and answers the value
// it held before (the fs ones never fail, so a switch is verified by asking again).
uid_t setThreadFsUid(unsigned uid)
{
    return static_cast<uid_t>(::syscall(SYS_setfsuid, uid));
}

gid_t setThreadFsGid(unsigned gid)
{
    return static_cast<gid_t>(::syscall(SYS_setfsgid, gid));
}

int setThreadGroups(const std::vector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0 ? 0 : errno;
}

int threadGroups(std::vector<gid_t>& groups)
{
    const int count = ::getgroups(0, nullptr);
    if (count < 0)
        return errno;
    groups.resize(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    if (got < 0)
        return errno;
    groups.resize(static_cast<std::size_t>(got));
    return 0;
}

// Whether the thread's supplementary groups are these (as threadGroups gave them).
bool groupsAre(const std::vector<gid_t>& expected)
{
    std::vector<gid_t> groups;
    return threadGroups(groups) == 0 && groups == expected;
}

} // namespace

int userGroups(const SessionUser& user, std::vector<gid_t>& groups)
{
    int count = 32;
    for (;;)
    {
        groups.resize(static_cast<std::size_t>(count));
        int found = count;
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &found) >= 0)
        {
            groups.resize(static_cast<std::size_t>(found));
            return 0;
        }
        if (found <= count)
        {
            if (count >= 65536)
                return EINVAL;
            found = count * 2;
        }
        count = found;
    }
}

UserFsIdentity::UserFsIdentity(const SessionUser& user)
{
    enter(user, user.gid);
}

UserFsIdentity::UserFsIdentity(const SessionUser& user, gid_t group)
{
    enter(user, group);
}

UserFsIdentity::~UserFsIdentity()
{
    if (!switched_)
        return;
    const int savedErrno = errno;
    restore();
    errno = savedErrno;
}

void UserFsIdentity::enter(const SessionUser& user, gid_t group)
{
    if (::geteuid() != 0 || user.uid == 0)
        return;
    const int savedErrno = errno;
    std::vector<gid_t> groups;
    if ((error_ = userGroups(user, groups)) != 0 || (error_ = threadGroups(savedGroups_)) != 0)
    {
        errno = savedErrno;
        return;
    }
    savedUid_ = setThreadFsUid(kAskOnly);
    savedGid_ = setThreadFsGid(kAskOnly);
    // The fsuid last: from then on the thread is judged as the user.
    setThreadFsGid(group);
    if (setThreadFsGid(kAskOnly) != group)
        error_ = EPERM;
    else
        error_ = setThreadGroups(groups);
    if (error_ == 0)
    {
        setThreadFsUid(user.uid);
        if (setThreadFsUid(kAskOnly) != user.uid)
            error_ = EPERM;
    }
    switched_ = error_ == 0;
    if (!switched_)
        restore();
    errno = savedErrno;
}

void UserFsIdentity::restore() noexcept
{
    // The fsuid first: root's file capabilities come back with it.
    setThreadFsUid(savedUid_);
    const bool groupsBack = setThreadGroups(savedGroups_) == 0 && groupsAre(savedGroups_);
    setThreadFsGid(savedGid_);
    // Root may always take its own identity back; a thread that could not would go on doing
    // root's work as the user, or with the user's groups.
    if (!groupsBack || setThreadFsUid(kAskOnly) != savedUid_ || setThreadFsGid(kAskOnly) != savedGid_)
        std::abort();
    switched_ = false;
}

} // namespace platform
