#include "platform/NamedMutex.h"

#include "platform/Folders.h"
#include "platform/MachineRoot.h"
#include "platform/SessionUser.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {

namespace {

const std::string globalPrefix = "Global\\";
const std::string localPrefix = "Local\\";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A file name for any mutex name: safe characters kept, the rest as %XX.
std::string escapeName(const std::string& name)
{
    std::string escaped;
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
                          || c == '-' || (c == '.' && i > 0);
        if (safe)
            escaped += static_cast<char>(c);
        else
        {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    return escaped;
}

// Machine-wide locks live under the machine root, in a folder only its owner (root in
// production) writes, in files only it may open.
std::string globalLockFolder()
{
    const std::string folder = underMachineRoot("run/zelvo/lock");
    if (const int err = makeMachineFolders(folder, 0755))
        throw Poco::SystemException("cannot create the lock folder " + folder + ": " + std::strerror(err), err);
    return folder;
}

// Session-local locks are the user's own, in a private folder.
std::string localLockFolder()
{
    const unsigned uid = ::geteuid();
    std::string base;
    std::vector<std::string> parts;
    if (uid == 0)
    {
        base = underMachineRoot("run/zelvo/lock");
        if (const int err = makeMachineFolders(base, 0755))
            throw Poco::SystemException("cannot create the lock folder " + base + ": " + std::strerror(err), err);
        parts = {"user-0"};
    }
    else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    {
        base = runtime;
        parts = {"zelvo", "lock"};
    }
    else
    {
        base = userHome(uid);
        parts = {".local", "share", "zelvo", "lock"};
    }
    if (const int err = makeFoldersBelow(base, parts, 0700, -1, -1, true))
        throw Poco::SystemException("cannot create the private lock folder under " + base + ": " + std::strerror(err),
                                    err);
    std::string folder = base;
    for (auto& part : parts)
        folder += "/" + part;
    return folder;
}

// The processes holding an flock on the file of that device and inode, from the kernel's lock
// table (waiters, shown with "->", hold nothing).
std::vector<long> flockHolders(dev_t device, ino_t inode)
{
    std::vector<long> holders;
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> mode >> access >> pid >> file))
            continue;
        unsigned fileMajor = 0, fileMinor = 0;
        unsigned long long fileInode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &fileMajor, &fileMinor, &fileInode) == 3
            && fileMajor == major(device) && fileMinor == minor(device) && fileInode == inode)
            holders.push_back(pid);
    }
    return holders;
}

// The effective user of a process; -1 when it cannot be told.
long effectiveUid(long pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        long real = -1, effective = -1;
        if (std::sscanf(line.c_str(), "Uid: %ld %ld", &real, &effective) == 2)
            return effective;
    }
    return -1;
}

// Whether a process of ours holds a lock on the file: another instance that still uses a lock
// file made before lock files were private.
bool heldByOurUser(const struct stat& file)
{
    for (long pid : flockHolders(file.st_dev, file.st_ino))
    {
        if (effectiveUid(pid) == static_cast<long>(::geteuid()))
            return true;
    }
    return false;
}

// A fresh private file at the name: whoever opened the former file keeps only that.
int replaceLockFile(const std::string& path)
{
    std::string fresh = path.substr(0, path.rfind('/') + 1) + ".lock-XXXXXX";
    const int fd = ::mkstemp(&fresh[0]);
    if (fd < 0)
        return errno;
    ::close(fd);
    if (::rename(fresh.c_str(), path.c_str()) != 0)
    {
        const int err = errno;
        ::unlink(fresh.c_str());
        return err;
    }
    return 0;
}

bool isPrivateFile(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0
           && status.st_nlink == 1;
}

// The lock file, this user's and private. One of another owner, or one others may open, is
// replaced unless one of our processes holds it (an instance that made it before lock files
// were private): what another account holds there then locks nothing. -1 with errno set.
int openPrivateLockFile(const std::string& path, bool& heldByOurs)
{
    heldByOurs = false;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0)
            return -1;
        struct stat status
        {};
        if (::fstat(fd, &status) == 0 && isPrivateFile(status))
            return fd;
        ::close(fd);
        if (heldByOurUser(status))
        {
            heldByOurs = true;
            return -1;
        }
        if (const int err = replaceLockFile(path))
        {
            errno = err;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

bool sameFile(int fd, const std::string& path)
{
    struct stat opened
    {};
    struct stat named
    {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev
           && opened.st_ino == named.st_ino;
}

} // namespace

bool NamedMutex::isLockedByAnyone(const std::string& path)
{
    struct stat status
    {};
    if (::lstat(path.c_str(), &status) != 0)
        throw Poco::SystemException("cannot examine the lock file " + path + ": " + std::strerror(errno), errno);
    return !flockHolders(status.st_dev, status.st_ino).empty();
}

NamedMutex::NamedMutex(const std::string& name) : _name(name)
{
    std::string rest = name;
    if (startsWith(name, globalPrefix))
        rest = name.substr(globalPrefix.size());
    else if (startsWith(name, localPrefix))
        rest = name.substr(localPrefix.size());
    if (rest.empty() || rest.find('\\') != std::string::npos)
        throw Poco::InvalidArgumentException("invalid mutex name", name);
}

NamedMutex::~NamedMutex()
{
    unlock();
    if (_fd >= 0)
        ::close(_fd);
}

void NamedMutex::open()
{
    if (_fd >= 0)
        return;
    const bool global = startsWith(_name, globalPrefix);
    const std::string rest = global                           ? _name.substr(globalPrefix.size())
                             : startsWith(_name, localPrefix) ? _name.substr(localPrefix.size())
                                                              : _name;
    _lockFile = (global ? globalLockFolder() : localLockFolder()) + "/" + escapeName(rest) + ".lock";
    bool heldByOurs = false;
    const int fd = openPrivateLockFile(_lockFile, heldByOurs);
    if (fd < 0 && heldByOurs)
        return;
    if (fd < 0)
        throw Poco::SystemException("cannot open the lock file " + _lockFile + ": " + std::strerror(errno), errno);
    _fd = fd;
}

bool NamedMutex::take(bool wait)
{
    if (_locked)
        return true;
    // Another process may have put a new file in the name between our open and our lock.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        open();
        if (_fd < 0)
            return false; // an older file, held by one of our processes
        while (::flock(_fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0)
        {
            if (errno == EWOULDBLOCK && !wait)
                return false;
            if (errno != EINTR)
                throw Poco::SystemException("flock " + _lockFile + ": " + std::strerror(errno), errno);
        }
        if (sameFile(_fd, _lockFile))
        {
            _locked = true;
            return true;
        }
        ::close(_fd);
        _fd = -1;
    }
    throw Poco::SystemException("the lock file " + _lockFile + " keeps being replaced", EAGAIN);
}

bool NamedMutex::tryLock()
{
    return take(false);
}

void NamedMutex::lock()
{
    while (!take(true))
        ::usleep(100000); // an older file held by one of ours: wait for it to be let go
}

void NamedMutex::unlock()
{
    if (!_locked)
        return;
    ::flock(_fd, LOCK_UN);
    _locked = false;
}

} // namespace platform
