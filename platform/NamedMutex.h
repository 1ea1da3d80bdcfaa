// Named mutexes (CreateMutexW): "Global\Name" is machine-wide, an flock on
// <root>/run/zelvo/lock/<name>.lock (a folder only its owner, root in production, writes;
// every lock file is 0600, so no other account can hold or wait on one); other names ("Local\Name" or plain) are per user,
// in a private folder: $XDG_RUNTIME_DIR/zelvo/lock, else ~/.local/share/zelvo/lock, and
// root's <root>/run/zelvo/lock/user-0. Names are case-sensitive, as Windows' are.
// The lock belongs to the object: it is released by unlock, by the destructor, or when the
// process ends (even by a crash). Not re-entrant: a second object of the same name waits
// even in the same thread. One object is used by one thread at a time.
#pragma once

#include <string>

namespace platform {

class NamedMutex
{
public:
    // Names may hold any character but '\\' after the prefix; others are escaped in the lock
    // file name. An empty name throws Poco::InvalidArgumentException.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // True when this object now holds the lock (also when it already held it).
    // Throws Poco::SystemException when the lock file cannot be opened.
    bool tryLock();
    // Waits for the lock.
    void lock();
    // Releases the lock; nothing when not held.
    void unlock();

    bool isLocked() const { return _locked; }
    const std::string& lockFile() const { return _lockFile; }

    // Whether any process holds an flock on the file, as the kernel's lock table shows: for a
    // user who may not open it. Throws Poco::SystemException when it cannot be examined.
    static bool isLockedByAnyone(const std::string& path);

private:
    void open();
    bool take(bool wait);

    std::string _name;
    std::string _lockFile;
    int _fd = -1;
    bool _locked = false;
};

} // namespace platform
