#include "platform/PageThread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

thread_local bool servesPages = false;

struct HeldLock
{
    const void* lock;
    const char* name;
    bool pageTakes;
};

// The checked locks the thread holds, once per take (a recursive lock's each time); deeper
// nesting than this is not followed.
constexpr int kFollowedLocks = 16;
thread_local HeldLock heldLocks[kFollowedLocks];
thread_local int heldCount = 0;
thread_local int unfollowed = 0;

[[noreturn]] void fail(const char* format, const char* first, const char* second)
{
    // Loud and at the wait itself: the test that got here shows where, not a later time-out.
    std::fprintf(stderr, format, first, second);
    std::fflush(stderr);
    std::abort();
}

// The newest held lock the thread that serves pages takes; null when none.
const HeldLock* heldPageLock()
{
    for (int i = heldCount; i-- > 0;)
    {
        if (heldLocks[i].pageTakes)
            return &heldLocks[i];
    }
    return nullptr;
}

} // namespace

PageThreadMark::PageThreadMark() : _before(servesPages)
{
    servesPages = true;
}

PageThreadMark::~PageThreadMark()
{
    servesPages = _before;
}

bool onPageThread()
{
    return servesPages;
}

bool waitChecksOn()
{
#ifdef ZELVO_WAIT_CHECKS
    return true;
#else
    return false;
#endif
}

void assertMayWait(const char* what)
{
    if (!waitChecksOn())
        return;
    if (servesPages)
        fail("FATAL: the thread that serves pages was about to wait: %s%s\n", what, "");
    // The thread that serves pages would wait behind this wait for the lock.
    if (const HeldLock* held = heldPageLock())
        fail("FATAL: a thread was about to wait: %s, holding %s, which the thread that serves pages takes\n", what,
             held->name);
}

void assertMayTake(const char* lock, bool pageTakes)
{
    if (waitChecksOn() && servesPages && !pageTakes)
        fail("FATAL: the thread that serves pages was about to take %s, which it never takes%s\n", lock, "");
}

void noteLockTaken(const void* lock, const char* name, bool pageTakes)
{
    if (!waitChecksOn())
        return;
    if (heldCount == kFollowedLocks)
    {
        ++unfollowed;
        return;
    }
    heldLocks[heldCount++] = HeldLock{lock, name, pageTakes};
}

void noteLockReleased(const void* lock)
{
    if (!waitChecksOn())
        return;
    for (int i = heldCount; i-- > 0;)
    {
        if (heldLocks[i].lock != lock)
            continue;
        for (int j = i; j + 1 < heldCount; ++j)
            heldLocks[j] = heldLocks[j + 1];
        --heldCount;
        return;
    }
    if (unfollowed > 0)
        --unfollowed;
}

void nameThread(const char* name)
{
    // The kernel keeps 15 characters; a longer name would be refused whole.
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    ::pthread_setname_np(::pthread_self(), kept);
}

void joinThread(std::thread& thread, const char* what)
{
    if (!thread.joinable())
        return;
    assertMayWait(what);
    thread.join();
}

} // namespace platform
