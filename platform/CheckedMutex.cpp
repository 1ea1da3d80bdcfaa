/*
 * Surrounds lock operations with the checks of platform/PageThread.h: the check runs before the
 * thread can block, a lock is noted once taken, and its release while still held.
 */
#include "platform/CheckedMutex.h"

#include "platform/PageThread.h"

namespace platform {

void CheckedMutex::lock()
{
    assertMayTake(_name, _pageTakes);
    _mutex.lock();
    noteLockTaken(this, _name, _pageTakes);
}

bool CheckedMutex::try_lock()
{
    assertMayTake(_name, _pageTakes);
    if (!_mutex.try_lock())
        return false;
    noteLockTaken(this, _name, _pageTakes);
    return true;
}

void CheckedMutex::unlock()
{
    noteLockReleased(this);
    _mutex.unlock();
}

void CheckedCondition::check() const
{
    assertMayWait(_what);
}

} // namespace platform
