#include "common/SessionUserFolder.h"

#include "common/Log.h"
#include "platform/Folders.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/String.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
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
    LOG_ERROR(logger, "The folder '" << path << "' is not writable for "
                                     << (user ? "the session user " + user->name : std::string("the service's user"))
                                     << ", Details: " << std::generic_category().message(error));
    return false;
}

} // namespace

bool windowsAllowsFolderPath(const std::string& path)
{
    const std::string::size_type names = path.size() > 1 && path[1] == ':' ? 2 : 0;
    for (std::string::size_type i = names; i < path.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || std::strchr("?|*<>\":", c) != nullptr)
            return false;
    }
    return true;
}

int createFolderForUser(const std::string& path, const platform::SessionUser* owner, std::string* failedAt)
{
    std::string current;
    std::vector<std::string> parts;
    // This file system would take them; Windows would not, and the game's folder must be one.
    if (!windowsAllowsFolderPath(path))
        return EINVAL;
    if (const int error = splitAtDrive(path, current, parts))
        return error;
    auto fail = [&](int error) {
        if (failedAt != nullptr)
            *failedAt = current;
        return error;
    };
    // A drive's folder that is not there yet is a machine folder, as the drive table's are.
    if (const int error = platform::makeMachineFolders(current, kFolderMode))
        return fail(error);
    platform::Descriptor folder(::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return fail(errno);
    const bool inTrustedRoot = current != "/";
    bool atDriveRoot = true;
    for (const std::string& part : parts)
    {
        int next = platform::openFolderBelow(folder.get(), part);
        if (next < 0 && errno == ENOENT)
        {
            // Root gives the user only what the user could have made.
            const bool gameArea = atDriveRoot && inTrustedRoot && !isMachineFolderName(part);
            if (owner != nullptr && owner->uid != 0 && !gameArea && !userMayCreateIn(folder.get(), *owner))
                return fail(EACCES);
            if (const int error = makeMissingFolder(folder.get(), part, owner))
                return fail(error);
            next = platform::openFolderBelow(folder.get(), part);
        }
        if (next < 0)
            return fail(errno);
        folder.reset(next);
        current += (current == "/" ? "" : "/") + part;
        atDriveRoot = false;
    }
    return 0;
}

bool tryCreateSessionUserFolder(const std::string& path, Poco::Logger& logger)
{
    std::optional<platform::SessionUser> user;
    if (::geteuid() == 0)
    {
        user = platform::activeSessionUser();
        if (!user)
            LOG_WARNING(logger, "No active session user: folder '" << path << "' is created for the service's user");
    }
    std::string failedAt;
    const int error = createFolderForUser(path, user ? &*user : nullptr, &failedAt);
    if (error == 0)
        return userMayWriteIn(path, user, logger);
    if (error == EACCES && user)
        LOG_ERROR(logger, "Failed to create folder '" << path << "', Details: the session user " << user->name
                                                      << " may not create folders in '" << failedAt << "'");
    else
        LOG_ERROR(logger, "Failed to create folder '" << path
                                                      << "', Details: " << std::generic_category().message(error)
                                                      << (failedAt.empty() ? "" : " (at '" + failedAt + "')"));
    return false;
}

} // namespace Utilities
