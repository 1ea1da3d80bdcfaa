/*
 * Hands out event ids and turns the entry and exit of a scope into paired observer calls, which
 * the locking observer maps to locking and unlocking the drive. Because the after call sits in a
 * destructor, a read or write that throws still releases its lock.
 */
#include "updater/distribution/HDDObserver.h"

#include "updater/distribution/DiscGuard.h"

#include <atomic>
#include <stdexcept>

namespace Patcher {

int nextEventId()
{
    static std::atomic<int> counter{0};
    // Atomic, so copies on different threads get different ids.
    return ++counter;
}

void HDDObserver::setEventId(int eventId)
{
    if (eventId_ == -1)
        eventId_ = eventId;
    else if (eventId_ != eventId)
        throw std::logic_error("Multiple event registration with different ids.");
}

void HDDLockingObserver::beforeRead(char drive)
{
    DiscGuard::instance().lock(drive);
}

void HDDLockingObserver::afterRead(char drive)
{
    DiscGuard::instance().unlock(drive);
}

void HDDLockingObserver::beforeWrite(char drive)
{
    DiscGuard::instance().lock(drive);
}

void HDDLockingObserver::afterWrite(char drive)
{
    DiscGuard::instance().unlock(drive);
}

HDDEventScope::HDDEventScope(HDDEventObserver* observer, const DrivePair* drives, Side side)
    : observer_(observer)
    , drive_(drives == nullptr ? 0 : (side == Side::read ? drives->first : drives->second))
    , side_(side)
{
    if (observer_ == nullptr)
        return;
    // If this call throws, the destructor does not run and no after call follows.
    if (side_ == Side::read)
        observer_->beforeRead(drive_);
    else
        observer_->beforeWrite(drive_);
}

HDDEventScope::~HDDEventScope()
{
    if (observer_ == nullptr)
        return;
    if (side_ == Side::read)
        observer_->afterRead(drive_);
    else
        observer_->afterWrite(drive_);
}

} // namespace Patcher
