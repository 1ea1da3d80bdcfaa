/*
 * Runs closing work on a detached thread made for it, and lets a caller wait until such work has
 * finished. A shared count, raised before the thread is made and lowered after its work, is what
 * the wait watches. Work that no thread could be made for is kept, and the next await runs it on
 * the waiting thread. A thread-local flag marks a thread that is running such work, so that work
 * started from inside it runs in place.
 */
#include "common/OwnThreadEnd.h"

#include "common/ExceptionText.h"
#include "common/Log.h"
#include "platform/PageThread.h"

#include <Poco/Logger.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

namespace {

struct Ends
{
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = 0;
    // Ends no thread could be made for.
    std::vector<std::function<void()>> kept;
};

// Never destroyed: an ending thread may outlast the statics of a program that did not await it.
Ends& ends()
{
    static Ends& made = *new Ends;
    return made;
}

thread_local bool endingThread = false;

void runEnd(std::function<void()>& end) noexcept
{
    try
    {
        end();
        // Destroys what the function holds while still inside the try and before the end counts as
        // finished.
        end = nullptr;
    }
    catch (...)
    {
        LOG_ERROR(Poco::Logger::root(), currentExceptionText({"exception: ", "exception: ", "unknown exception"}));
    }
}

void endHere(std::function<void()> end) noexcept
{
    const bool before = endingThread;
    endingThread = true;
    runEnd(end);
    endingThread = before;
}

} // namespace

void endOnOwnThread(std::function<void()> end, const char* threadName) noexcept
{
    if (endingThread)
        return runEnd(end);
    Ends& all = ends();
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        ++all.running;
    }
    try
    {
        // Copies the function, so the original is still there to keep if the thread cannot be
        // made. Of threadName only the pointer is copied: its text must last until the new thread
        // has read it.
        std::thread([end, threadName, &all]() mutable {
            platform::nameThread(threadName);
            endHere(std::move(end));
            {
                std::lock_guard<std::mutex> lock(all.mutex);
                --all.running;
            }
            all.finished.notify_all();
        }).detach();
        return;
    }
    catch (...)
    {
        LOG_ERROR(Poco::Logger::root(), currentExceptionText({"exception: ", "exception: ", "unknown exception"})
                                            << " (the end " << threadName << " waits for the next await)");
    }
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        --all.running;
        try
        {
            all.kept.push_back(std::move(end));
            return;
        }
        catch (...)
        {
        }
    }
    // No room to keep it: it ends where it fell.
    endHere(std::move(end));
}

bool awaitOwnThreadEnds(std::chrono::steady_clock::time_point deadline)
{
    platform::assertMayWait("the ends on their own threads");
    Ends& all = ends();
    std::vector<std::function<void()>> kept;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        // Taken out under the lock but run outside it, so other threads can count their ends
        // meanwhile. The deadline bounds only the wait after these runs.
        kept.swap(all.kept);
    }
    for (std::function<void()>& end : kept)
        endHere(std::move(end));
    std::unique_lock<std::mutex> lock(all.mutex);
    return all.finished.wait_until(lock, deadline, [&all] { return all.running == 0; });
}

bool onEndingThread()
{
    return endingThread;
}

} // namespace common
