#include "platform/NamedMutex.h"

#include "platform/Folders.h"
#include "platform/MachineRoot.h"
#include "platform/SessionUser.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// production) writes; other users can still lock existing files read-only.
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

} // namespace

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
    int fd = ::open(_lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(_lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); // flock needs no write access
    if (fd < 0)
        throw Poco::SystemException("cannot open the lock file " + _lockFile + ": " + std::strerror(errno), errno);
    _fd = fd;
}

bool NamedMutex::tryLock()
{
    if (_locked)
        return true;
    open();
    while (::flock(_fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            throw Poco::SystemException("flock " + _lockFile + ": " + std::strerror(errno), errno);
    }
    _locked = true;
    return true;
}

void NamedMutex::lock()
{
    if (_locked)
        return;
    open();
    while (::flock(_fd, LOCK_EX) != 0)
    {
        if (errno != EINTR)
            throw Poco::SystemException("flock " + _lockFile + ": " + std::strerror(errno), errno);
    }
    _locked = true;
}

void NamedMutex::unlock()
{
    if (!_locked)
        return;
    ::flock(_fd, LOCK_UN);
    _locked = false;
}

} // namespace platform
