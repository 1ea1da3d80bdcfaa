#include "platform/PageThread.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

thread_local bool servesPages = false;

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
    if (!servesPages || !waitChecksOn())
        return;
    // Loud and at the wait itself: the test that got here shows where, not a later time-out.
    std::fprintf(stderr, "FATAL: the thread that serves pages was about to wait: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

} // namespace platform
