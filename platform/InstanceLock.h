// The single-instance guard of a program (a "Global\..." named mutex that only has to exist):
// an flock on a lock file under <root>/run/zelvo/lock. The lock is trusted only when every
// folder from the machine root down to the lock folder belongs to root or to this process's
// user and cannot be written by others, and the lock file is private to its user (see
// NamedMutex), so another user can neither hold nor wait on the lock nor swap the folder. Released with the object or when the process ends, even by a crash.
// One object is used by one thread at a time.
#pragma once

#include "platform/NamedMutex.h"

#include <string>

namespace platform {

class InstanceLock
{
public:
    // name: "Global\<name>". Nothing is opened yet.
    explicit InstanceLock(const std::string& name);

    // True when this object holds the lock now; false when another process holds it.
    // Throws Poco::SystemException when the lock folder is unsafe or cannot be made.
    bool tryAcquire();
    void release();
    bool isHeld() const { return _mutex.isLocked(); }

    // True when another process holds the lock (tries it and lets it go at once; a user who may
    // not open the lock file looks in the kernel's lock table). False without a lock file, also
    // for a user who could not make one.
    static bool isHeldElsewhere(const std::string& name);

    // The folder of machine-wide locks; made when missing, checked as described above.
    static std::string lockFolder();

private:
    NamedMutex _mutex;
};

} // namespace platform
