// The calling thread's file-system identity set to a user's for a scope: its fsgid, its
// supplementary groups and its fsuid, by the raw per-thread system calls (the C library's
// wrappers would change every thread of the process). Meanwhile what the thread makes is the
// user's from its making, and the kernel decides each file-system step as it does for the
// user: root's file capabilities drop while the fsuid is not 0. The process's other threads
// keep root's identity throughout. Root's identity comes back when the scope ends, with errno
// as it was.
// Only root switches, and only to a user that is not root; for any other caller or user the
// guard does nothing and reports no error. One guard lives on the thread that made it.
#pragma once

#include "platform/Session.h"

#include <sys/types.h>
#include <vector>

namespace platform {

class UserFsIdentity
{
public:
    // As the user with its primary group.
    explicit UserFsIdentity(const SessionUser& user);
    // As the user, with group as the fsgid (made files get it) and the user's groups.
    UserFsIdentity(const SessionUser& user, gid_t group);
    ~UserFsIdentity();

    UserFsIdentity(const UserFsIdentity&) = delete;
    UserFsIdentity& operator=(const UserFsIdentity&) = delete;

    // 0 when the thread acts as the user (or needs no switch); else the errno of the step that
    // failed (the user's groups unknown, a switch that did not take), and the thread has kept
    // root's identity.
    int error() const noexcept { return error_; }
    // True while the thread's identity is the user's.
    bool switched() const noexcept { return switched_; }

private:
    void enter(const SessionUser& user, gid_t group);
    void restore() noexcept;

    int error_ = 0;
    bool switched_ = false;
    uid_t savedUid_ = 0;
    gid_t savedGid_ = 0;
    std::vector<gid_t> savedGroups_;
};

// The user's groups from the user database, its primary group included: 0, or an errno.
int userGroups(const SessionUser& user, std::vector<gid_t>& groups);

} // namespace platform
