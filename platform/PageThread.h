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
// Threads: each thread has its own mark.
#pragma once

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

} // namespace platform
