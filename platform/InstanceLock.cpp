#include "platform/InstanceLock.h"

#include "platform/Folders.h"
#include "platform/MachineRoot.h"

#include <Poco/Exception.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Folders written only by root or by us.
void requireSafeFolder(const std::string& path)
{
    struct stat status
    {};
    if (::lstat(path.c_str(), &status) != 0)
        throw Poco::SystemException("cannot examine the lock folder " + path + ": " + std::strerror(errno), errno);
    const bool ownerTrusted = status.st_uid == 0 || status.st_uid == ::geteuid();
    if (!S_ISDIR(status.st_mode) || !ownerTrusted || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw Poco::SystemException("unsafe lock folder " + path
                                    + ": it must be a folder of root or of this user that others cannot write");
}

} // namespace

InstanceLock::InstanceLock(const std::string& name) : _mutex(name)
{
}

std::string InstanceLock::lockFolder()
{
    const std::string folder = underMachineRoot("run/zelvo/lock");
    if (const int err = makeMachineFolders(folder, 0755))
        throw Poco::SystemException("cannot create the lock folder " + folder + ": " + std::strerror(err), err);
    const std::string root = machineRoot();
    std::string path = root == "/" ? std::string() : root;
    for (const char* part : {"run", "zelvo", "lock"})
    {
        path += "/";
        path += part;
        requireSafeFolder(path);
    }
    return folder;
}

bool InstanceLock::tryAcquire()
{
    lockFolder();
    return _mutex.tryLock();
}

void InstanceLock::release()
{
    _mutex.unlock();
}

bool InstanceLock::isHeldElsewhere(const std::string& name)
{
    // A user who may not make the lock folder or file (root's) can still tell: where there is
    // no lock file, nobody holds the lock.
    struct stat status
    {};
    if (::stat(underMachineRoot("run/zelvo/lock").c_str(), &status) != 0 && errno == ENOENT)
        return false;
    InstanceLock probe(name);
    try
    {
        if (!probe.tryAcquire())
            return true;
    }
    catch (const Poco::SystemException& e)
    {
        if (e.code() == ENOENT)
            return false;
        // Root's lock file, which no other account may open: the kernel's lock table tells.
        const std::string& file = probe._mutex.lockFile();
        if (e.code() != EACCES || file.empty())
            throw;
        if (::lstat(file.c_str(), &status) != 0 && errno == ENOENT)
            return false;
        return NamedMutex::isLockedByAnyone(file);
    }
    probe.release();
    return false;
}

} // namespace platform
