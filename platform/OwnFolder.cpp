/*
 * Prepares a folder inside a parent that others may write to, clears links out of it, and takes or
 * probes an flock on a file. openOwnFolder relies on removeUnlessFolder to clear the name before
 * it creates and opens the folder; the descriptor it returns is what removeLinksBelow and
 * tryLockBelow work from. These report failure as -1, while isLockedFile takes a path and answers
 * false when it cannot open the file.
 */
#include "platform/OwnFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

bool isPlainName(const std::string& name)
{
    // A '/' would let the name pass through other folders, whose links AT_SYMLINK_NOFOLLOW does
    // not stop, as it covers the last part alone. ".." would pass the folder test below and lead
    // out of the parent.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

int removeUnlessFolder(int parent, const std::string& name)
{
    if (!isPlainName(name))
    {
        errno = EINVAL;
        return -1;
    }
    struct stat info;
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (S_ISDIR(info.st_mode))
        return 0;
    return ::unlinkat(parent, name.c_str(), 0) == 0 ? 1 : -1;
}

int openOwnFolder(int parent, const std::string& name, unsigned mode, bool* replaced)
{
    const int removed = removeUnlessFolder(parent, name);
    if (removed < 0)
        return -1;
    if (replaced)
        *replaced = removed > 0;
    // EEXIST is the usual case of a folder kept from before, which keeps its own mode; a new one
    // gets mode less the umask.
    if (::mkdirat(parent, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return -1;
    // A link planted between the steps above makes this fail (ELOOP); nothing is followed.
    return openFolderBelow(parent, name);
}

int removeLinksBelow(int folder)
{
    // closedir closes the descriptor it was given, so a duplicate keeps the caller's open. Both
    // share one read position, hence the rewind: without it a second call on the same folder could
    // list nothing.
    const int listed = ::dup(folder);
    if (listed < 0)
        return -1;
    DIR* directory = ::fdopendir(listed);
    if (!directory)
    {
        ::close(listed);
        return -1;
    }
    ::rewinddir(directory);
    // Names are gathered first, so that nothing is unlinked while the listing is still being read.
    std::vector<std::string> links;
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(directory))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info;
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(info.st_mode))
            links.push_back(name);
        else if (S_ISDIR(info.st_mode))
            folders.push_back(name);
    }
    ::closedir(directory);
    int removed = 0;
    for (const std::string& name : links)
    {
        if (::unlinkat(folder, name.c_str(), 0) != 0)
            return -1;
        ++removed;
    }
    for (const std::string& name : folders)
    {
        Descriptor below(openFolderBelow(folder, name));
        if (below.get() < 0)
            return -1;
        const int inner = removeLinksBelow(below.get());
        if (inner < 0)
            return -1;
        removed += inner;
    }
    return removed;
}

int tryLockBelow(int folder, const std::string& name)
{
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        // close may change errno, and callers tell a held lock (EWOULDBLOCK) from other failures
        // by it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool isLockedFile(const std::string& hostPath)
{
    // Non-blocking: a FIFO at the lock's name must not hold the prober up; only a file locks.
    Descriptor file(::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // Shared, so that two probes never see each other; an exclusive holder still refuses it.
    if (::flock(file.get(), LOCK_SH | LOCK_NB) == 0)
        return false;
    // Any other flock error counts as not locked.
    return errno == EWOULDBLOCK;
}

} // namespace platform
