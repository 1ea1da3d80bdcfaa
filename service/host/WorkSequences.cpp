#include "service/host/WorkSequences.h"

#include "common/ExceptionText.h"
#include "common/Log.h"

#include <pthread.h>

namespace service {

WorkSequences::WorkSequences() : LogSource("service.work")
{
}

WorkSequences::~WorkSequences()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ending = true;
        threads.swap(_threads);
    }
    _ready.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

bool WorkSequences::post(int key, std::function<void()> work)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_ending)
        return false;
    std::deque<std::function<void()>>& queue = _queues[key];
    queue.push_back(std::move(work));
    if (queue.size() == 1 && _running.count(key) == 0)
        _runnable.push_back(key);
    if (_idle == 0 && _threads.size() < kThreads)
    {
        try
        {
            _threads.emplace_back([this] { serve(); });
            ++_idle;
        }
        catch (const std::exception& e)
        {
            // The threads already made serve it, later.
            LOG_ERROR(logger(), "exception: " << e.what());
        }
        if (_threads.empty())
        {
            _queues.erase(key);
            _runnable.clear();
            return false;
        }
    }
    _ready.notify_one();
    return true;
}

void WorkSequences::serve()
{
    // Not the name of the thread that made it (the link's).
    ::pthread_setname_np(::pthread_self(), "zelvo-work");
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;)
    {
        _ready.wait(lock, [this] { return _ending || !_runnable.empty(); });
        if (_ending)
            return;
        const int key = _runnable.front();
        _runnable.pop_front();
        std::deque<std::function<void()>>& queue = _queues[key];
        std::function<void()> work = std::move(queue.front());
        queue.pop_front();
        _running.insert(key);
        --_idle;
        lock.unlock();
        runLogged(work);
        work = nullptr;
        lock.lock();
        ++_idle;
        _running.erase(key);
        if (!_queues[key].empty())
            _runnable.push_back(key);
        else
            _queues.erase(key);
        if (!_runnable.empty())
            _ready.notify_one();
    }
}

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
