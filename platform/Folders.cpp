#include "platform/Folders.h"

#include "platform/Paths.h"
#include "platform/ProcessStart.h"
#include "platform/Session.h"

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>

namespace platform {

Descriptor::~Descriptor()
{
    reset();
}

void Descriptor::reset(int fd)
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = fd;
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int Descriptor::release()
{
    const int fd = _fd;
    _fd = -1;
    return fd;
}

std::vector<std::string> hostPathComponents(const std::string& hostPath)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < hostPath.size())
    {
        std::size_t end = hostPath.find('/', start);
        if (end == std::string::npos)
            end = hostPath.size();
        if (end > start)
            parts.push_back(hostPath.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

int walkLinkByLink(const std::string& hostPath, const std::function<bool(const WayEntry&)>& visit,
                   std::string& resolved)
{
    // As the kernel's limit for one lookup.
    constexpr int mostLinks = 40;
    // Names still to walk, the next one last.
    std::vector<std::string> pending = hostPathComponents(hostPath);
    std::reverse(pending.begin(), pending.end());
    resolved = "/";
    int links = 0;
    WayEntry entry{};
    while (!pending.empty())
    {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".")
            continue;
        if (name == "..")
        {
            const std::string::size_type slash = resolved.find_last_of('/');
            resolved = slash == 0 || slash == std::string::npos ? "/" : resolved.substr(0, slash);
            continue;
        }
        entry.folder = resolved;
        entry.path = resolved == "/" ? "/" + name : resolved + "/" + name;
        if (::lstat(entry.path.c_str(), &entry.info) != 0)
        {
            const int error = errno;
            resolved = entry.path;
            return error;
        }
        if (!visit(entry))
        {
            resolved = entry.path;
            return ECANCELED;
        }
        if (!S_ISLNK(entry.info.st_mode))
        {
            resolved = entry.path;
            continue;
        }
        std::vector<char> target(PATH_MAX);
        const ssize_t size = ::readlink(entry.path.c_str(), target.data(), target.size());
        if (++links > mostLinks || size <= 0 || static_cast<std::size_t>(size) >= target.size())
        {
            resolved = entry.path;
            return ELOOP;
        }
        if (target.front() == '/')
            resolved = "/";
        const std::vector<std::string> names =
            hostPathComponents(std::string(target.data(), static_cast<std::size_t>(size)));
        pending.insert(pending.end(), names.rbegin(), names.rend());
    }
    return 0;
}

int entriesIgnoringCase(int folder, const std::string& name, std::vector<std::string>& found)
{
    found.clear();
    // A listing of its own: the caller's descriptor keeps its offset.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return errno;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
    if (!dir)
    {
        const int failed = errno;
        ::close(listing);
        return failed;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get()))
    {
        const std::string candidate = entry->d_name;
        if (candidate != "." && candidate != ".." && sameWindowsName(candidate, name))
            found.push_back(candidate);
        errno = 0;
    }
    return errno;
}

int findNameIgnoringCase(int folder, const std::string& name, std::string& found)
{
    std::vector<std::string> matches;
    const int error = entriesIgnoringCase(folder, name, matches);
    found = matches.empty() ? std::string() : matches.front();
    if (matches.size() > 1)
        return EILSEQ;
    if (error != 0)
        return error;
    return found.empty() ? ENOENT : 0;
}

bool onlyRootWritesIn(int folder)
{
    struct stat info;
    return folder >= 0 && ::fstat(folder, &info) == 0 && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

int openFolderBelow(int parent, const std::string& name)
{
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    // O_DIRECTORY alone would report a link as ENOTDIR.
    if (fd < 0 && errno == ENOTDIR && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISLNK(info.st_mode))
        errno = ELOOP;
    return fd;
}

namespace {

// Opens the folder name that mkdirat just made in the open folder parent, without following
// a link, and gives it the mode (and owner) on its descriptor. One that is not the caller's is
// someone else's, put there since: it is taken as found and nothing of it is changed.
int openMadeFolder(int parent, const std::string& name, unsigned mode, long uid, long gid)
{
    Descriptor made(openFolderBelow(parent, name));
    struct stat info;
    const bool ready =
        made.get() >= 0 && ::fstat(made.get(), &info) == 0
        && (info.st_uid != ::geteuid()
            || (::fchmod(made.get(), mode) == 0
                && (uid == -1 || ::fchown(made.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0)));
    if (ready)
        return made.release();
    const int error = errno;
    made.reset();
    errno = error;
    return -1;
}

// Makes the folder name in the open folder parent for its owner uid (-1: the caller) and opens
// it. Root makes a user's folder as that user, so that it is the user's from its making; it
// makes one itself and hands it over only where no one else may write. A folder found at the
// name (made by someone else meanwhile, or put there since) is opened as found.
int makeFolderFor(int parent, const std::string& name, unsigned mode, long uid, long gid)
{
    int error = 0;
    if (uid != -1 && ::geteuid() == 0 && static_cast<uid_t>(uid) != 0)
    {
        const std::optional<SessionUser> user = lookupUser(static_cast<unsigned>(uid));
        error = user ? makeFolderAsUser(parent, name, mode, user) : ENOENT;
        if (error == 0 || error == EEXIST)
            return openFolderBelow(parent, name);
        if (error != EACCES || !onlyRootWritesIn(parent))
        {
            errno = error;
            return -1;
        }
    }
    if (::mkdirat(parent, name.c_str(), mode) == 0)
        return openMadeFolder(parent, name, mode, uid, gid);
    return errno == EEXIST ? openFolderBelow(parent, name) : -1;
}

} // namespace

int makeMachineFolders(const std::string& hostPath, unsigned mode)
{
    if (hostPath.empty() || hostPath.front() != '/')
        return EINVAL;
    Descriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0)
        return errno;
    for (const std::string& name : hostPathComponents(hostPath))
    {
        // Machine paths may lead through links (/var/run): a folder found is followed.
        int next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT)
        {
            if (::mkdirat(current.get(), name.c_str(), mode) == 0)
                next = openMadeFolder(current.get(), name, mode, -1, -1);
            // Made by someone else meanwhile: found, and left as it is.
            else if (errno == EEXIST)
                next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            else
                return errno;
        }
        if (next < 0)
            return errno;
        current.reset(next);
    }
    return 0;
}

int makeFoldersBelow(const std::string& base, const std::vector<std::string>& parts, unsigned mode, long uid, long gid,
                     bool enforcePrivate)
{
    Descriptor current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0)
        return errno;
    for (auto& part : parts)
    {
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
            return EINVAL;
        int next = openFolderBelow(current.get(), part);
        if (next < 0 && errno == ENOENT)
            next = makeFolderFor(current.get(), part, mode, uid, gid);
        if (next < 0)
            return errno;
        current.reset(next);
    }
    if (enforcePrivate)
    {
        struct stat info;
        if (::fstat(current.get(), &info) != 0)
            return errno;
        const uid_t owner = uid == -1 ? ::geteuid() : static_cast<uid_t>(uid);
        if (info.st_uid != owner)
            return EACCES;
        if ((info.st_mode & 077) != 0 && ::fchmod(current.get(), info.st_mode & 07700) != 0)
            return errno;
    }
    return 0;
}

} // namespace platform
