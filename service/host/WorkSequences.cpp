/*
 * Runs posted work on up to six threads, one item at a time for each key. post queues an item and
 * makes a thread when too few are idle; each thread loops in serve, taking the first key it may
 * run and putting it back afterwards if more waits. A key is never in _runnable and _running at
 * once, which keeps its work in order. _mutex guards this shared state and is released while work
 * runs.
 */
#include "service/host/WorkSequences.h"

#include "common/ExceptionText.h"
#include "common/Log.h"
#include "platform/PageThread.h"

#include <pthread.h>

#include <algorithm>

namespace service {

WorkSequences::WorkSequences() : LogSource("service.work")
{
}

WorkSequences::~WorkSequences()
{
    // Joined from a local list without the lock, which a thread finishing its work must retake.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ending = true;
        threads.swap(_threads);
    }
    _ready.notify_all();
    for (std::thread& thread : threads)
        platform::joinThread(thread, "a work sequence's thread");
}

bool WorkSequences::post(int key, std::function<void()> work)
{
    // Work dropped here ends after the lock: what it holds may be the last of something whose end waits.
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_ending)
        return false;
    std::deque<std::function<void()>>& queue = _queues[key];
    queue.push_back(std::move(work));
    // A running key is left out here; serve puts it back when its item ends.
    if (queue.size() == 1 && _running.count(key) == 0)
        _runnable.push_back(key);
    if (startable() > _idle && _threads.size() < kGameThreads + kServiceThreads)
    {
        try
        {
            // The new thread can't take work until this lock is released, so it is counted idle
            // before it first counts itself busy.
            _threads.emplace_back([this] { serve(); });
            ++_idle;
        }
        catch (const std::exception& e)
        {
            // The threads already made serve it, later.
            LOG_ERROR(logger(), "exception: " << e.what());
        }
        // With no thread to run it, the post is undone. Earlier posts without a thread were undone
        // likewise, so _runnable holds this key alone.
        if (_threads.empty())
        {
            dropped.swap(queue);
            _queues.erase(key);
            _runnable.clear();
            return false;
        }
    }
    _ready.notify_all();
    return true;
}

std::deque<int>::iterator WorkSequences::nextRunnable()
{
    const bool gameThreadFree = _runningGames < kGameThreads;
    return std::find_if(_runnable.begin(), _runnable.end(),
                        [gameThreadFree](int key) { return gameThreadFree || !isGame(key); });
}

// With 3 games running and keys 5, 6 and 0 runnable, this gives 1 + min(2, 1) = 2.
std::size_t WorkSequences::startable()
{
    const std::size_t games = static_cast<std::size_t>(
        std::count_if(_runnable.begin(), _runnable.end(), [](int key) { return isGame(key); }));
    const std::size_t gameRoom = kGameThreads - std::min(kGameThreads, _runningGames);
    return (_runnable.size() - games) + std::min(games, gameRoom);
}

void WorkSequences::serve()
{
    // Not the name of the thread that made it (the link's).
    ::pthread_setname_np(::pthread_self(), "zelvo-work");
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;)
    {
        _ready.wait(lock, [this] { return _ending || nextRunnable() != _runnable.end(); });
        if (_ending)
            return;
        const auto next = nextRunnable();
        const int key = *next;
        _runnable.erase(next);
        std::deque<std::function<void()>>& queue = _queues[key];
        std::function<void()> work = std::move(queue.front());
        queue.pop_front();
        _running.insert(key);
        if (isGame(key))
            ++_runningGames;
        --_idle;
        lock.unlock();
        runLogged(work);
        // What the work holds is destroyed without the lock, so its destructors may post, and
        // before the key's next item can start.
        work = nullptr;
        lock.lock();
        ++_idle;
        _running.erase(key);
        if (isGame(key))
            --_runningGames;
        if (!_queues[key].empty())
            _runnable.push_back(key);
        else
            _queues.erase(key);
        if (!_runnable.empty())
            _ready.notify_all();
    }
}

// An exception leaving a thread's function would end the process, so none may pass into serve.
void WorkSequences::runLogged(const std::function<void()>& work)
{
    try
    {
        work();
    }
    catch (...)
    {
        LOG_ERROR(logger(),
                  common::currentExceptionText({"", "exception: ", "unknown exception at: service::WorkSequences"}));
    }
}

} // namespace service
