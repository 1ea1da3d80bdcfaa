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
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Whether the group can hold only the user and root: the user's own group (the user's primary
// group, named as the user) or root's, with no other member listed.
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
    return true;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Whether an entry of the folder's access ACL (the kernel's form: a header, then entries of
// tag, permissions and id, little-endian) lets a user other than the user and root write: a
// named user, or the owning or a named group that may hold someone else. The mask lets write
// through, as the group bits say. An ACL that cannot be read whole counts as letting them.
bool aclLetsOthersWrite(const std::string& hostFolder, const struct stat& info, const platform::SessionUser& user,
                        std::size_t size)
{
    std::vector<char> acl(size);
    const ssize_t read = ::lgetxattr(hostFolder.c_str(), kAccessAcl, acl.data(), acl.size());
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
const char* othersWriteReason(const std::string& hostFolder, const struct stat& info, const platform::SessionUser& user)
{
    if (belongsToAnother(info, user))
        return "it belongs to another user";
    if ((info.st_mode & S_IWOTH) != 0)
        return "anyone may write in it";
    if ((info.st_mode & S_IWGRP) == 0)
        return nullptr;
    // With an access ACL the group bits are the mask that its named users and groups get.
    const ssize_t aclSize = ::lgetxattr(hostFolder.c_str(), kAccessAcl, nullptr, 0);
    if (aclSize > 0)
        return aclLetsOthersWrite(hostFolder, info, user, static_cast<std::size_t>(aclSize))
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

// A folder on the way to the game folder, up to "/", that others may write in, as OpenSSH's
// StrictModes asks of a key file's folders: there they could rename the game folder, or a
// folder above it, away and put their own in its place. The sticky bit (/tmp) leaves an entry
// to its owner, who is the user or root for every folder below (each is checked here, the
// game folder by the caller), and folders still to be made are the user's. Links are walked
// where they lead as well as where they are. "" when there is none, else the folder and why.
std::string folderOthersMaySwap(const std::string& host, bool exists, const platform::SessionUser& user,
                                const char*& reason)
{
    std::vector<std::string> way = foldersAbove(host);
    const std::string nearest = exists ? host : platform::nearestExistingFolder(host);
    if (char* resolved = ::realpath(nearest.c_str(), nullptr))
    {
        const std::string real(resolved);
        std::free(resolved);
        if (!exists)
            way.push_back(real);
        for (const std::string& folder : foldersAbove(real))
            way.push_back(folder);
    }
    std::set<std::string> seen;
    for (const std::string& folder : way)
    {
        struct stat info;
        // Missing folders are made for the user; a link is walked where it leads.
        if (!seen.insert(folder).second || ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        reason = othersWriteReason(folder, info, user);
        if (reason != nullptr && ((info.st_mode & S_ISVTX) == 0 || belongsToAnother(info, user)))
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

int makeMissingFolder(int parent, const std::string& name, const platform::SessionUser* owner)
{
    if (::mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return errno;
    platform::Descriptor created(platform::openFolderBelow(parent, name));
    if (created.get() < 0)
        return errno;
    if (::fchmod(created.get(), kFolderMode) != 0)
        return errno;
    if (owner != nullptr && ::fchown(created.get(), owner->uid, owner->gid) != 0)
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
};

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
// the missing folders; otherwise stops there and makes nothing. 0 or an errno value, with
// plan.reached naming where it stopped.
int walkFolders(const std::string& path, const platform::SessionUser* owner, bool create, FolderPlan& plan)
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
        plan = FolderPlan{platform::nearestExistingFolder(current), owner != nullptr};
        return 0;
    }
    // A drive's folder that is not there yet is a machine folder, as the drive table's are.
    if (const int error = platform::makeMachineFolders(current, kFolderMode))
        return error;
    platform::Descriptor folder(::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return errno;
    bool atDriveRoot = true;
    for (const std::string& part : parts)
    {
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
            if (const int error = makeMissingFolder(folder.get(), part, owner))
                return error;
            next = platform::openFolderBelow(folder.get(), part);
        }
        if (next < 0)
            return errno;
        folder.reset(next);
        current += (current == "/" ? "" : "/") + part;
        atDriveRoot = false;
    }
    return 0;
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
    std::optional<platform::SessionUser> user = sessionUser ? sessionUser : platform::lookupUser(::geteuid());
    if (!user)
        user = platform::SessionUser{::geteuid(), ::getegid(), std::string(), std::string(), std::string()};
    const char* reason = exists ? othersWriteReason(host, info, *user) : nullptr;
    std::string onTheWay;
    if (reason == nullptr)
        onTheWay = folderOthersMaySwap(host, exists, *user, reason);
    if (reason == nullptr)
        return false;
    LOG_ERROR(logger,
              "The folder '" << path << "' may be written by users other than "
                             << (sessionUser ? "the session user " : "the service's user ") << user->name
                             << " and root: " << (onTheWay.empty() ? std::string() : "on its way, '" + onTheWay + "': ")
                             << reason);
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
    std::string failedAt;
    const int error = createFolderForUser(path, user ? &*user : nullptr, &failedAt);
    if (error == 0)
        return userMayWriteIn(path, user, logger);
    logCreateFailure(path, error, user, failedAt, logger);
    return false;
}

} // namespace Utilities
