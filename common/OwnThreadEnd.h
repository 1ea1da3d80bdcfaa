// common::endedOnOwnThread: shared ownership of an object whose end waits (joins its threads,
// waits for what calls into it) and whose last reference may fall on any thread: the one that
// serves pages, one of the object's own, or one holding a lock that thread takes. The end runs
// on a thread of its own, named for it, which holds no lock when it begins; an end let go on such
// a thread (what the ended object alone held) runs there at once.
//
// Guarantees:
// - endOnOwnThread never waits, and never runs the end on the calling thread unless that thread
//   is itself one of the ending threads.
// - When no thread can be made, the end is kept (logged "exception: <text>") and run by the next
//   awaitOwnThreadEnds, on its caller's thread.
// - awaitOwnThreadEnds waits until every end begun has finished, or the deadline; whether they
//   all did. The owner of what the ends still use (the service's logic, which its games report
//   to) calls it before that goes.
// - What an end throws is logged ("exception: <text>") on the root logger and goes no further.
//
// Threads: any. awaitOwnThreadEnds waits (platform::assertMayWait): never on the thread that
// serves pages, nor holding a lock that thread takes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace common {

// threadName: a literal of at most 15 characters ("zelvo-games-end").
void endOnOwnThread(std::function<void()> end, const char* threadName) noexcept;
bool awaitOwnThreadEnds(std::chrono::steady_clock::time_point deadline);
// Whether the calling thread runs ends (endOnOwnThread's threads).
bool onEndingThread();

template<typename T>
std::shared_ptr<T> endedOnOwnThread(std::unique_ptr<T> object, const char* threadName)
{
    return std::shared_ptr<T>(object.release(), [threadName](T* last) {
        std::unique_ptr<T> owned(last);
        try
        {
            // Shared by the end's copies until one runs it.
            auto end = std::make_shared<std::unique_ptr<T>>(std::move(owned));
            endOnOwnThread([end] { end->reset(); }, threadName);
        }
        catch (...)
        {
            // No memory left for the hand-over: it ends here.
        }
    });
}

} // namespace common
