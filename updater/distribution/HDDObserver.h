// The observers of the engine's disc work. Every block that the copy routines, the hashing
// and the LZMA coder move is reported: before and after each single read or write (with the
// drive letter of that side, 0 for none) and after each block (onRead / onWritten with the
// copy's event id, the byte count and the bytes).
//
//  HDDEventObserver     the interface.
//  HDDObserver          serves one copy: remembers the first event id and refuses another
//                       ("Multiple event registration with different ids.").
//  HDDLockingObserver   also holds the drive's DiscGuard lock around each single read or
//                       write, so copies on one drive interleave block by block.
//  ForwardEvent<Base>   counts the bytes read (or, with countWrites, written) of its own copy
//                       into a TaskUpdater (progress and the run's stop/pause checkpoint).
//
// An observer belongs to one copy on one thread.
#pragma once

#include "updater/app/TaskUpdater.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace Patcher {

// Source drive and target drive of a copy; 0 for a side that takes no lock.
using DrivePair = std::pair<char, char>;

// The next event id of the process (the first is 1); each copy takes one.
int nextEventId();

class HDDEventObserver
{
public:
    virtual ~HDDEventObserver() = default;
    virtual void beforeRead(char drive) = 0;
    virtual void afterRead(char drive) = 0;
    virtual void beforeWrite(char drive) = 0;
    virtual void afterWrite(char drive) = 0;
    virtual void onRead(int eventId, std::size_t count, const char* buffer) = 0;
    virtual void onWritten(int eventId, std::size_t count, const char* buffer) = 0;
    virtual void setEventId(int eventId) = 0;
};

class HDDObserver : public HDDEventObserver
{
public:
    void beforeRead(char) override {}
    void afterRead(char) override {}
    void beforeWrite(char) override {}
    void afterWrite(char) override {}
    // Stores the first id; the same id again is accepted, another throws std::logic_error.
    void setEventId(int eventId) override;

    // -1 until a copy has registered.
    int eventId() const { return eventId_; }

private:
    int eventId_ = -1;
};

class HDDLockingObserver : public HDDObserver
{
public:
    void beforeRead(char drive) override;
    void afterRead(char drive) override;
    void beforeWrite(char drive) override;
    void afterWrite(char drive) override;
};

template<class Base>
class ForwardEvent : public Base
{
public:
    explicit ForwardEvent(TaskUpdater& target, bool countWrites = false) : target_(target), countWrites_(countWrites) {}

    void onRead(int eventId, std::size_t count, const char*) override
    {
        if (!countWrites_ && eventId == this->eventId())
            forward(count);
    }

    void onWritten(int eventId, std::size_t count, const char*) override
    {
        if (countWrites_ && eventId == this->eventId())
            forward(count);
    }

    bool countWrites() const { return countWrites_; }

private:
    void forward(std::size_t count) { target_.onBytes(static_cast<std::int64_t>(count)); }

    TaskUpdater& target_;
    const bool countWrites_;
};

// Calls the observer's before operation of one side on entry and its after operation on
// exit; nothing without an observer; drive 0 without a drive pair.
class HDDEventScope
{
public:
    enum class Side
    {
        read,
        write
    };

    HDDEventScope(HDDEventObserver* observer, const DrivePair* drives, Side side);
    ~HDDEventScope();

    HDDEventScope(const HDDEventScope&) = delete;
    HDDEventScope& operator=(const HDDEventScope&) = delete;

private:
    HDDEventObserver* observer_;
    char drive_;
    Side side_;
};

} // namespace Patcher
