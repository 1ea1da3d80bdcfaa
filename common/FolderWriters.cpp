#include "common/FolderWriters.h"

#include <endian.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace Utilities {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

bool isMemberOf(const platform::SessionUser& user, gid_t group)
{
    if (user.gid == group)
        return true;
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0)
    {
        if (count <= static_cast<int>(groups.size()))
            return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    for (int index = 0; index < count; ++index)
        if (groups[static_cast<std::size_t>(index)] == group)
            return true;
    return false;
}

// Whether an account other than the user and root has the group as its primary group (the
// passwd database): a member that the group's own list does not name. A database that cannot
// be read to its end counts as holding one.
bool othersHaveAsPrimaryGroup(const platform::SessionUser& user, gid_t group)
{
    // setpwent and getpwent_r share one position per process.
    static std::mutex passwdMutex;
    std::lock_guard<std::mutex> lock(passwdMutex);
    ::setpwent();
    struct passwd entry
    {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(4096);
    bool held = false;
    for (;;)
    {
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
        {
            held = error != 0 && error != ENOENT;
            break;
        }
        if (entry.pw_gid == group && entry.pw_uid != user.uid && entry.pw_uid != 0)
        {
            held = true;
            break;
        }
    }
    ::endpwent();
    return held;
}

// Whether the group can hold only the user and root: the user's own group (the user's primary
// group, named as the user) or root's, with no other member listed and no other account's
// primary group.
bool groupHoldsOnly(const platform::SessionUser& user, gid_t group)
{
    struct group entry
    {};
    struct group* found = nullptr;
    std::vector<char> buffer(4096);
    while (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return false;
    const bool usersOwn = group == user.gid && !user.name.empty() && user.name == found->gr_name;
    if (!usersOwn && group != 0)
        return false;
    for (char** member = found->gr_mem; *member != nullptr; ++member)
        if (user.name != *member && std::strcmp(*member, "root") != 0)
            return false;
    return !othersHaveAsPrimaryGroup(user, group);
}

// An ACL of the open file in the kernel's form (a header, then entries of tag, permissions
// and id, little-endian). Empty when the file has none (or its file system keeps none);
// nullopt when it cannot be read whole.
std::optional<std::vector<posix_acl_xattr_entry>> readAcl(int file, const char* name)
{
    std::vector<char> buffer;
    ssize_t size = 0;
    for (;;)
    {
        size = ::fgetxattr(file, name, buffer.data(), buffer.size());
        if (size >= 0 && (static_cast<std::size_t>(size) <= buffer.size() || buffer.empty()))
        {
            if (buffer.empty() && size > 0)
            {
                buffer.resize(static_cast<std::size_t>(size));
                continue;
            }
            break;
        }
        if (size < 0 && errno == ERANGE)
        {
            buffer.clear();
            continue;
        }
        if (size < 0 && (errno == ENODATA || errno == ENOTSUP))
            return std::vector<posix_acl_xattr_entry>();
        return std::nullopt;
    }
    if (size == 0)
        return std::vector<posix_acl_xattr_entry>();
    constexpr std::size_t header = sizeof(posix_acl_xattr_header);
    constexpr std::size_t entrySize = sizeof(posix_acl_xattr_entry);
    if (static_cast<std::size_t>(size) < header || (static_cast<std::size_t>(size) - header) % entrySize != 0)
        return std::nullopt;
    posix_acl_xattr_header version{};
    std::memcpy(&version, buffer.data(), header);
    if (le32toh(version.a_version) != POSIX_ACL_XATTR_VERSION)
        return std::nullopt;
    std::vector<posix_acl_xattr_entry> entries;
    for (std::size_t at = header; at < static_cast<std::size_t>(size); at += entrySize)
    {
        posix_acl_xattr_entry entry{};
        std::memcpy(&entry, buffer.data() + at, entrySize);
        entry.e_tag = le16toh(entry.e_tag);
        entry.e_perm = le16toh(entry.e_perm);
        entry.e_id = le32toh(entry.e_id);
        entries.push_back(entry);
    }
    return entries;
}

// Whether an entry that may write gives that write to someone other than the user and root: a
// named user, a group that may hold someone else (ownGroup: the group that the owning-group
// entry stands for), others.
bool entryLetsOthersWrite(const posix_acl_xattr_entry& entry, gid_t ownGroup, const platform::SessionUser& user)
{
    if ((entry.e_perm & ACL_WRITE) == 0)
        return false;
    switch (entry.e_tag)
    {
    case ACL_USER:
        return entry.e_id != user.uid && entry.e_id != 0;
    case ACL_GROUP_OBJ:
        return !groupHoldsOnly(user, ownGroup);
    case ACL_GROUP:
        return !groupHoldsOnly(user, static_cast<gid_t>(entry.e_id));
    case ACL_OTHER:
        return true;
    default:
        // The owner, and the mask, which only limits the others.
        return false;
    }
}

// Why the access ACL lets users other than the user and root write, or nullptr. The group bits
// of the mode are its mask: without g+w no named entry writes, and others' write shows in the
// mode itself.
const char* accessAclReason(int file, const struct stat& info, const platform::SessionUser& user)
{
    const auto entries = readAcl(file, kAccessAcl);
    if (!entries)
        return "its ACL cannot be read";
    if (entries->empty())
        return groupHoldsOnly(user, info.st_gid) ? nullptr : "its group may write in it";
    for (const posix_acl_xattr_entry& entry : *entries)
        if (entry.e_tag != ACL_OTHER && entryLetsOthersWrite(entry, info.st_gid, user))
            return "its ACL lets others write in it";
    return nullptr;
}

// Why the default ACL would let users other than the user and root write in what is made in
// the folder (the game folder, the updater's folders), or nullptr. New entries get the
// folder's group when it is set-group-ID, else their maker's.
const char* defaultAclReason(int folder, const struct stat& info, const platform::SessionUser& user)
{
    const auto entries = readAcl(folder, kDefaultAcl);
    if (!entries)
        return "its default ACL cannot be read";
    const gid_t newGroup = (info.st_mode & S_ISGID) != 0 ? info.st_gid : user.gid;
    bool maskWrites = true;
    for (const posix_acl_xattr_entry& entry : *entries)
        if (entry.e_tag == ACL_MASK)
            maskWrites = (entry.e_perm & ACL_WRITE) != 0;
    for (const posix_acl_xattr_entry& entry : *entries)
    {
        if (!maskWrites && entry.e_tag != ACL_OTHER)
            continue;
        if (entryLetsOthersWrite(entry, newGroup, user))
            return "its default ACL lets others write in what is made in it";
    }
    return nullptr;
}

} // namespace

bool userMayCreateIn(int folder, const platform::SessionUser& user)
{
    struct stat info;
    if (::fstat(folder, &info) != 0)
        return false;
    const mode_t needed = info.st_uid == user.uid         ? (S_IWUSR | S_IXUSR)
                          : isMemberOf(user, info.st_gid) ? (S_IWGRP | S_IXGRP)
                                                          : (S_IWOTH | S_IXOTH);
    return (info.st_mode & needed) == needed;
}

bool belongsToAnother(const struct stat& info, const platform::SessionUser& user)
{
    return info.st_uid != user.uid && info.st_uid != 0;
}

const char* othersReason(int file, const struct stat& info, const platform::SessionUser& user, bool last)
{
    if (belongsToAnother(info, user))
        return "it belongs to another user";
    if (S_ISDIR(info.st_mode))
        if (const char* reason = defaultAclReason(file, info, user))
            return reason;
    const char* reason = nullptr;
    if ((info.st_mode & S_IWOTH) != 0)
        reason = "anyone may write in it";
    else if ((info.st_mode & S_IWGRP) != 0)
        reason = accessAclReason(file, info, user);
    if (reason != nullptr && !last && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0)
        return nullptr;
    return reason;
}

} // namespace Utilities
