// SyncQueue<T>: a first-in first-out queue shared between threads. pop() waits, up to a
// time-out, for an item to arrive. Items leave in the order they were pushed.
// Threads: every operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace common::network {

template<class T>
class SyncQueue
{
public:
    // Appends a copy of the item and wakes one waiter.
    void push(T item)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    // Takes the front item into item and returns true; when the queue is empty, waits up to
    // timeoutMs for one (0: no wait) and returns false when none came. When items remain after
    // the take, another waiter is woken.
    bool pop(T& item, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (items_.empty() && timeoutMs > 0)
            ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !items_.empty(); });
        if (items_.empty())
            return false;
        item = std::move(items_.front());
        items_.pop_front();
        const bool more = !items_.empty();
        lock.unlock();
        if (more)
            ready_.notify_one();
        return true;
    }

    bool empty() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.empty();
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

} // namespace common::network
