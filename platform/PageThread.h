// The thread that serves pages, and the check that it never waits.
//
// platform::PageThreadMark marks the calling thread as the one that serves pages while the mark
// lives (the local link's I/O thread marks itself while it serves). platform::assertMayWait is
// called where a thread is about to wait (on a network, another thread or process, the disk, or
// a lock such a wait may hold): in test builds (ZELVO_WAIT_CHECKS) a wait on a marked thread ends
// the process at once, naming the wait, so that any test reaching it fails there; elsewhere it
// costs a thread-local read and does nothing. Here, below everything, so that the stand-ins'
// own waits (the settings store, a child's start) check it too.
//
// Test builds also follow the locks of the checked kind (platform/CheckedMutex.h): a thread that
// is about to wait while it holds one the thread that serves pages takes ends the process,
// naming the wait and the lock; the thread that serves pages taking one it must not take ends it
// too. Joins are waits (platform::joinThread).
//
// Threads: each thread has its own mark and its own list of held locks.
#pragma once

#include <thread>

namespace platform {

class PageThreadMark
{
public:
    PageThreadMark();
    ~PageThreadMark();

    PageThreadMark(const PageThreadMark&) = delete;
    PageThreadMark& operator=(const PageThreadMark&) = delete;

private:
    bool _before;
};

bool onPageThread();
// what: the wait, as the message names it ("the configuration read").
void assertMayWait(const char* what);
// Whether this build ends the process at a wait on the page thread.
bool waitChecksOn();

// The checked locks' side of the checks; nothing outside test builds. pageTakes: the thread that
// serves pages may take the lock, so no holder may wait.
void assertMayTake(const char* lock, bool pageTakes);
void noteLockTaken(const void* lock, const char* name, bool pageTakes);
void noteLockReleased(const void* lock);

// Names the calling thread for its work (its first 15 characters): a thread takes its maker's name,
// and only the thread that serves pages bears its own.
void nameThread(const char* name);

// Waits for the thread's end: a wait like any other (assertMayWait), never on the page thread.
void joinThread(std::thread& thread, const char* what);

} // namespace platform
