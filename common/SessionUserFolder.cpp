#include "common/SessionUserFolder.h"

#include "common/Log.h"
#include "platform/AsciiText.h"
#include "platform/FileFacts.h"
#include "platform/Folders.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/String.h>

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace Utilities {

namespace {

constexpr mode_t kFolderMode = 0755;

// The machine folders of a drive's root (C:\Windows and the like), which root relies on.
bool isMachineFolderName(const std::string& name)
{
    static const char* const names[] = {"Windows", "ProgramData", "Program Files", "Program Files (x86)", "Users"};
    for (const char* machine : names)
        if (Poco::icompare(name, machine) == 0)
            return true;
    return false;
}

// The names Windows gives its devices, which no file or folder can have: "CON", "con.txt" and
// "Nul .tar.gz" all name the device.
bool isDeviceName(const std::string& name)
{
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    base = platform::asciiLower(base);
    static const char* const devices[] = {"con", "prn", "aux", "nul"};
    for (const char* device : devices)
        if (base == device)
            return true;
    if (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0)
        return false;
    const std::string number = base.substr(3);
    // COM1 to COM9, and COM¹, COM² and COM³ (superscript digits, in UTF-8), the same for LPT.
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2"
           || number == "\xC2\xB3";
}

// One name of a path: "." and ".." are steps, not names; Windows drops a last blank or dot from
// a name, so a folder made under one would not be the one asked for.
bool windowsAllowsName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return true;
    return name.back() != ' ' && name.back() != '.' && !isDeviceName(name);
}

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

// Whether the user may make an entry in the open folder by its mode bits (ACLs are not read:
// a grant only through an ACL counts as none).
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

// The longest name, in bytes, the file system of the existing folder takes.
std::size_t nameLimitOf(const std::string& folder)
{
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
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

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Whether an entry of the folder's access ACL (the kernel's form: a header, then entries of
// tag, permissions and id, little-endian) lets a user other than the user and root write: a
// named user, or the owning or a named group that may hold someone else. The mask lets write
// through, as the group bits say. An ACL that cannot be read whole counts as letting them.
// A folder as it is judged: its descriptor when it was opened (what was opened is judged, not
// what its path names later), else its path.
struct JudgedFolder
{
    const std::string& host;
    int descriptor;
};

ssize_t readAccessAcl(const JudgedFolder& folder, char* buffer, std::size_t size)
{
    return folder.descriptor >= 0 ? ::fgetxattr(folder.descriptor, kAccessAcl, buffer, size)
                                  : ::lgetxattr(folder.host.c_str(), kAccessAcl, buffer, size);
}

bool aclLetsOthersWrite(const JudgedFolder& folder, const struct stat& info, const platform::SessionUser& user,
                        std::size_t size)
{
    std::vector<char> acl(size);
    const ssize_t read = readAccessAcl(folder, acl.data(), acl.size());
    constexpr std::size_t header = sizeof(posix_acl_xattr_header);
    constexpr std::size_t entrySize = sizeof(posix_acl_xattr_entry);
    if (read < static_cast<ssize_t>(header) || (static_cast<std::size_t>(read) - header) % entrySize != 0)
        return true;
    posix_acl_xattr_header version{};
    std::memcpy(&version, acl.data(), header);
    if (le32toh(version.a_version) != POSIX_ACL_XATTR_VERSION)
        return true;
    for (std::size_t at = header; at < static_cast<std::size_t>(read); at += entrySize)
    {
        posix_acl_xattr_entry entry{};
        std::memcpy(&entry, acl.data() + at, entrySize);
        if ((le16toh(entry.e_perm) & ACL_WRITE) == 0)
            continue;
        const std::uint32_t id = le32toh(entry.e_id);
        switch (le16toh(entry.e_tag))
        {
        case ACL_USER:
            if (id != user.uid && id != 0)
                return true;
            break;
        case ACL_GROUP_OBJ:
            if (!groupHoldsOnly(user, info.st_gid))
                return true;
            break;
        case ACL_GROUP:
            if (!groupHoldsOnly(user, static_cast<gid_t>(id)))
                return true;
            break;
        default:
            // The owner, the mask, and others, whose bits the mode shows.
            break;
        }
    }
    return false;
}

bool belongsToAnother(const struct stat& info, const platform::SessionUser& user)
{
    return info.st_uid != user.uid && info.st_uid != 0;
}

// Why users other than the user and root may write in the folder, or nullptr when they may not.
const char* othersWriteReason(const JudgedFolder& folder, const struct stat& info, const platform::SessionUser& user)
{
    if (belongsToAnother(info, user))
        return "it belongs to another user";
    if ((info.st_mode & S_IWOTH) != 0)
        return "anyone may write in it";
    if ((info.st_mode & S_IWGRP) == 0)
        return nullptr;
    // With an access ACL the group bits are the mask that its named users and groups get.
    const ssize_t aclSize = readAccessAcl(folder, nullptr, 0);
    if (aclSize > 0)
        return aclLetsOthersWrite(folder, info, user, static_cast<std::size_t>(aclSize))
                   ? "its ACL lets others write in it"
                   : nullptr;
    return groupHoldsOnly(user, info.st_gid) ? nullptr : "its group may write in it";
}

// The host folders above the host path, up to "/", nearest first.
std::vector<std::string> foldersAbove(std::string folder)
{
    std::vector<std::string> above;
    while (folder.size() > 1)
    {
        const std::string::size_type slash = folder.find_last_of('/');
        folder = slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
        above.push_back(folder);
    }
    return above;
}

// Whether others could swap what the folder holds: a folder on the way that others may write
// in (reason), unless the sticky bit leaves each entry to its owner, who is the user or root
// for every folder and link below (each is checked, the game folder by the caller).
bool othersMaySwapIn(const struct stat& info, const platform::SessionUser& user, const char* reason)
{
    return reason != nullptr && ((info.st_mode & S_ISVTX) == 0 || belongsToAnother(info, user));
}

// The way the host resolves a path, one link at a time: every folder it enters, from "/" (the
// folder each link lies in, the folders of each link's target and their parents), and the links
// it meets, up to the first name that is not there (or no folder), which would be made in the
// last folder. False for links that cannot be followed.
struct ResolvedWay
{
    std::vector<std::string> folders{"/"};
    std::vector<std::string> links;
    bool reachedEnd = false;
};

bool resolveWay(const std::string& host, ResolvedWay& way)
{
    std::string reached;
    const int error = platform::walkLinkByLink(
        host,
        [&way](const platform::WayEntry& entry) {
            if (S_ISLNK(entry.info.st_mode))
                way.links.push_back(entry.path);
            else if (S_ISDIR(entry.info.st_mode))
                way.folders.push_back(entry.path);
            return true;
        },
        reached);
    way.reachedEnd = error == 0;
    return error != ELOOP;
}

// A folder or link on the way to the game folder, up to "/", that others could use to swap the
// game folder, as OpenSSH's StrictModes asks of a key file's folders: a folder they may write
// in (there they could rename the game folder, or a folder above it, away and put their own in
// its place), a link of theirs in a folder where entries are left to their owners. Folders
// still to be made are the user's. The way counts as written and as the host resolves it, link
// by link. "" when there is none, else the folder and why.
std::string folderOthersMaySwap(const std::string& host, bool exists, const platform::SessionUser& user,
                                const char*& reason)
{
    std::vector<std::string> way = foldersAbove(host);
    ResolvedWay resolved;
    if (!resolveWay(host, resolved))
    {
        reason = "a link on its way cannot be followed";
        return host;
    }
    // The game folder itself is the caller's.
    if (exists && resolved.reachedEnd)
        resolved.folders.pop_back();
    way.insert(way.end(), resolved.folders.begin(), resolved.folders.end());
    for (const std::string& link : resolved.links)
    {
        struct stat info;
        if (::lstat(link.c_str(), &info) == 0 && belongsToAnother(info, user))
        {
            reason = "a link on its way belongs to another user";
            return link;
        }
    }
    std::set<std::string> seen;
    for (const std::string& folder : way)
    {
        struct stat info;
        // A link as written is judged where it leads.
        if (!seen.insert(folder).second || ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        reason = othersWriteReason(JudgedFolder{folder, -1}, info, user);
        if (othersMaySwapIn(info, user, reason))
            return folder;
    }
    reason = nullptr;
    return std::string();
}

// The drive's folder and the components of the path below it.
int splitAtDrive(const std::string& path, std::string& driveRoot, std::vector<std::string>& parts)
{
    if (path.size() < 2 || path[1] != ':' || !platform::isWindowsPath(path))
        return EINVAL;
    std::string host;
    try
    {
        driveRoot = platform::hostPath(path.substr(0, 2) + "\\");
        host = platform::hostPath(path);
    }
    catch (const Poco::Exception&)
    {
        return EINVAL;
    }
    const std::string prefix = driveRoot == "/" ? "/" : driveRoot + "/";
    if (host != driveRoot && host.compare(0, prefix.size(), prefix) != 0)
        return EINVAL;
    parts = platform::hostPathComponents(host.substr(std::min(host.size(), prefix.size())));
    return 0;
}

// A folder this walk made: the mode it asks for, whatever the umask, and its owner.
int handOver(int folder, const platform::SessionUser* owner)
{
    if (::fchmod(folder, kFolderMode) != 0)
        return errno;
    if (owner != nullptr && ::fchown(folder, owner->uid, owner->gid) != 0)
        return errno;
    return 0;
}

// Where a walk down a path got to: the host folder it reached (the path's own, or the last one
// that exists when folders are missing below it), and who would make the missing ones.
struct FolderPlan
{
    std::string reached;
    // Root makes them and hands them over where the user could not have made them (a drive's
    // root, where games go).
    bool madeForUser = false;
    // Why others could write in or swap the folder reached (EPERM), when folders are judged,
    // and that folder when it is one on the way.
    const char* othersReason = nullptr;
    std::string othersOnTheWay;
};

// Why others could write in the open folder, as the game folder (last), or swap what it holds,
// as a folder on its way; nullptr when they could not.
const char* othersReasonForOpen(int folder, const std::string& host, const platform::SessionUser& user, bool last)
{
    struct stat info;
    if (::fstat(folder, &info) != 0)
        return "it cannot be examined";
    const char* reason = othersWriteReason(JudgedFolder{host, folder}, info, user);
    return last || othersMaySwapIn(info, user, reason) ? reason : nullptr;
}

// Whether the user could work in the folder of the plan once its missing folders are made: as
// the kernel decides for that user (its groups, ACLs, every folder on the way, a read-only
// mount). 0 or an errno value.
int userMayUse(const FolderPlan& plan, const std::optional<platform::SessionUser>& user)
{
    if (!plan.madeForUser)
        return platform::accessAsUser(plan.reached, W_OK | X_OK, user);
    if (const int error = platform::accessAsUser(plan.reached, W_OK | X_OK, std::nullopt))
        return error;
    return platform::accessAsUser(plan.reached, X_OK, user);
}

void logNotWritable(const std::string& path, const std::optional<platform::SessionUser>& user, int error,
                    Poco::Logger& logger)
{
    LOG_ERROR(logger, "The folder '" << path << "' is not writable for "
                                     << (user ? "the session user " + user->name : std::string("the service's user"))
                                     << ", Details: " << std::generic_category().message(error));
}

// An existing folder the user cannot write in (one chosen in the dialog, say) would fail the
// updater only after the game's folder had been stored.
bool userMayWriteIn(const std::string& path, const std::optional<platform::SessionUser>& user, Poco::Logger& logger)
{
    int error = 0;
    try
    {
        error = platform::accessAsUser(platform::hostPath(path), W_OK | X_OK, user);
    }
    catch (const Poco::Exception&)
    {
        error = EINVAL;
    }
    if (error == 0)
        return true;
    logNotWritable(path, user, error, logger);
    return false;
}

void logCreateFailure(const std::string& path, int error, const std::optional<platform::SessionUser>& user,
                      const std::string& failedAt, Poco::Logger& logger)
{
    if (error == EACCES && user)
        LOG_ERROR(logger, "Failed to create folder '" << path << "', Details: the session user " << user->name
                                                      << " may not create folders in '" << failedAt << "'");
    else
        LOG_ERROR(logger, "Failed to create folder '" << path
                                                      << "', Details: " << std::generic_category().message(error)
                                                      << (failedAt.empty() ? "" : " (at '" + failedAt + "')"));
}

// The user the folders are for: the active session's when the process is root (none: root's
// own), else the process itself.
std::optional<platform::SessionUser> folderUser()
{
    return ::geteuid() == 0 ? platform::activeSessionUser() : std::nullopt;
}

// Walks down the path from its drive's folder, opening every existing component without
// following links, and applies root's rule where the first folder is missing. create: makes
// the missing folders, each by a mkdir that must make it (a folder someone made meanwhile is
// met as found); otherwise stops there and makes nothing. judged: every folder opened, found or
// made, is judged for that user on its descriptor as othersMayWriteFolder judges a path (EPERM).
// 0 or an errno value, with plan.reached naming where it stopped.
int walkFolders(const std::string& path, const platform::SessionUser* owner, bool create, FolderPlan& plan,
                const platform::SessionUser* judged = nullptr)
{
    std::vector<std::string> parts;
    std::string& current = plan.reached;
    // This file system would take them; Windows would not, and the game's folder must be one.
    if (!windowsAllowsFolderPath(path))
        return EINVAL;
    std::string driveFolder;
    if (const int error = splitAtDrive(path, driveFolder, parts))
        return error;
    current = driveFolder;
    // Checked before anything is made: a name too long would fail only below new folders.
    if (!hostAllowsFolderPath(path))
        return ENAMETOOLONG;
    const bool forUser = owner != nullptr && owner->uid != 0;
    const bool inTrustedRoot = current != "/";
    if (!create && !platform::isFolder(current))
    {
        // The drive's folder is made as a machine folder, and the first one in it as a game's.
        if (forUser && !parts.empty() && isMachineFolderName(parts.front()))
            return EACCES;
        plan.reached = platform::nearestExistingFolder(current);
        plan.madeForUser = owner != nullptr;
        return 0;
    }
    // A drive's folder that is not there yet is a machine folder, as the drive table's are.
    if (const int error = platform::makeMachineFolders(current, kFolderMode))
        return error;
    platform::Descriptor folder(::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return errno;
    if (judged != nullptr && (plan.othersReason = othersReasonForOpen(folder.get(), current, *judged, parts.empty())))
    {
        plan.othersOnTheWay = parts.empty() ? std::string() : current;
        return EPERM;
    }
    bool atDriveRoot = true;
    for (std::size_t index = 0; index < parts.size(); ++index)
    {
        const std::string& part = parts[index];
        bool made = false;
        int next = platform::openFolderBelow(folder.get(), part);
        if (next < 0 && errno == ENOENT)
        {
            // Root gives the user only what the user could have made.
            const bool gameArea = atDriveRoot && inTrustedRoot && !isMachineFolderName(part);
            const bool userMayCreate = !forUser || userMayCreateIn(folder.get(), *owner);
            if (!gameArea && !userMayCreate)
                return EACCES;
            if (!create)
            {
                plan.madeForUser = owner != nullptr && !userMayCreate;
                return 0;
            }
            made = ::mkdirat(folder.get(), part.c_str(), kFolderMode) == 0;
            if (!made && errno != EEXIST)
                return errno;
            next = platform::openFolderBelow(folder.get(), part);
        }
        if (next < 0)
            return errno;
        folder.reset(next);
        current += (current == "/" ? "" : "/") + part;
        atDriveRoot = false;
        const bool last = index + 1 == parts.size();
        if (judged != nullptr && (plan.othersReason = othersReasonForOpen(folder.get(), current, *judged, last)))
        {
            plan.othersOnTheWay = last ? std::string() : current;
            return EPERM;
        }
        if (made)
        {
            if (const int error = handOver(folder.get(), owner))
                return error;
        }
    }
    return 0;
}

// Who the folders are judged for: the session user as for folderUser, else the process's own
// user, or its bare ids when the passwd database does not know it.
platform::SessionUser judgedUser(const std::optional<platform::SessionUser>& sessionUser)
{
    if (sessionUser)
        return *sessionUser;
    if (std::optional<platform::SessionUser> self = platform::lookupUser(::geteuid()))
        return *self;
    return platform::SessionUser{::geteuid(), ::getegid(), std::string(), std::string(), std::string()};
}

void logOthersMayWrite(const std::string& path, const std::optional<platform::SessionUser>& sessionUser,
                       const platform::SessionUser& user, const std::string& onTheWay, const char* reason,
                       Poco::Logger& logger)
{
    LOG_ERROR(logger,
              "The folder '" << path << "' may be written by users other than "
                             << (sessionUser ? "the session user " : "the service's user ") << user.name
                             << " and root: " << (onTheWay.empty() ? std::string() : "on its way, '" + onTheWay + "': ")
                             << reason);
}

} // namespace

bool windowsAllowsFolderPath(const std::string& path)
{
    const std::string::size_type names = path.size() > 1 && path[1] == ':' ? 2 : 0;
    std::string::size_type start = names;
    for (std::string::size_type i = names; i <= path.size(); ++i)
    {
        if (i == path.size() || path[i] == '\\' || path[i] == '/')
        {
            if (!windowsAllowsName(path.substr(start, i - start)))
                return false;
            start = i + 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || std::strchr("?|*<>\":", c) != nullptr)
            return false;
    }
    return true;
}

bool hostAllowsFolderPath(const std::string& path)
{
    std::string host;
    try
    {
        host = platform::hostPath(path);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    // PATH_MAX counts the terminating NUL.
    if (host.size() >= PATH_MAX)
        return false;
    // Names that exist are the host's own; the ones to be made are measured where they would be.
    const std::string existing = platform::nearestExistingFolder(host);
    const std::string toMake = host.compare(0, existing.size(), existing) == 0 ? host.substr(existing.size()) : host;
    const std::size_t limit = nameLimitOf(existing);
    for (const std::string& name : platform::hostPathComponents(toMake))
        if (name.size() > limit)
            return false;
    return true;
}

int createFolderForUser(const std::string& path, const platform::SessionUser* owner, std::string* failedAt)
{
    FolderPlan plan;
    const int error = walkFolders(path, owner, true, plan);
    if (error != 0 && failedAt != nullptr)
        *failedAt = plan.reached;
    return error;
}

bool sessionUserMayHaveFolder(const std::string& path, Poco::Logger& logger)
{
    const std::optional<platform::SessionUser> user = folderUser();
    FolderPlan plan;
    int error = walkFolders(path, user ? &*user : nullptr, false, plan);
    if (error != 0)
    {
        logCreateFailure(path, error, user, plan.reached, logger);
        return false;
    }
    error = userMayUse(plan, user);
    if (error != 0)
        logNotWritable(path, user, error, logger);
    return error == 0;
}

bool othersMayWriteFolder(const std::string& path, Poco::Logger& logger)
{
    std::string host;
    try
    {
        host = platform::hostPath(path);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    struct stat info;
    const bool exists = ::lstat(host.c_str(), &info) == 0;
    if (exists ? !S_ISDIR(info.st_mode) : errno != ENOENT)
        return false;
    const std::optional<platform::SessionUser> sessionUser = folderUser();
    const platform::SessionUser user = judgedUser(sessionUser);
    const char* reason = exists ? othersWriteReason(JudgedFolder{host, -1}, info, user) : nullptr;
    std::string onTheWay;
    if (reason == nullptr)
        onTheWay = folderOthersMaySwap(host, exists, user, reason);
    if (reason == nullptr)
        return false;
    logOthersMayWrite(path, sessionUser, user, onTheWay, reason, logger);
    return true;
}

bool tryCreateSessionUserFolder(const std::string& path, Poco::Logger& logger)
{
    const std::optional<platform::SessionUser> user = folderUser();
    if (!user && ::geteuid() == 0)
        LOG_WARNING(logger, "No active session user: folder '" << path << "' is created for the service's user");
    // A refusal found first leaves nothing behind.
    if (!sessionUserMayHaveFolder(path, logger))
        return false;
    // Every folder met is judged as it is opened or made: one made or swapped in by someone
    // else after the checks before is not taken.
    const platform::SessionUser judged = judgedUser(user);
    FolderPlan plan;
    const int error = walkFolders(path, user ? &*user : nullptr, true, plan, &judged);
    if (error == 0)
        return userMayWriteIn(path, user, logger);
    if (plan.othersReason != nullptr)
        logOthersMayWrite(path, user, judged, plan.othersOnTheWay, plan.othersReason, logger);
    else
        logCreateFailure(path, error, user, plan.reached, logger);
    return false;
}

} // namespace Utilities
