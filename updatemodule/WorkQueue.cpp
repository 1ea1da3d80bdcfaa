/*
 * A blocking first-in, first-out queue of descriptor pointers behind one mutex, where push() and
 * splice() wake the readers that wait in popLocked(). Beside the deque run two counts:
 * descriptors_ for non-null entries still queued, taken_ for those handed out by take() and not
 * yet released. The queue passes pointers on and deletes none of them.
 */
#include "updatemodule/WorkQueue.h"

namespace updatemodule {

void work_queue::push(FileDescriptor* descriptor)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(descriptor);
        if (descriptor)
            ++descriptors_;
    }
    ready_.notify_one();
}

FileDescriptor* work_queue::popLocked(std::unique_lock<std::mutex>& lock)
{
    ready_.wait(lock, [this] { return !entries_.empty(); });
    FileDescriptor* descriptor = entries_.front();
    entries_.pop_front();
    if (descriptor)
        --descriptors_;
    return descriptor;
}

FileDescriptor* work_queue::pop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    return popLocked(lock);
}

FileDescriptor* work_queue::take()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // popLocked() lowers descriptors_ and the line below raises taken_ under one lock, so idle()
    // sees 1 and 0, then 0 and 1, never two zeros in between.
    FileDescriptor* descriptor = popLocked(lock);
    if (descriptor)
        ++taken_;
    return descriptor;
}

void work_queue::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_ > 0)
        --taken_;
}

bool work_queue::empty() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.empty();
}

bool work_queue::idle() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return descriptors_ == 0 && taken_ == 0;
}

void work_queue::splice(work_queue& from)
{
    if (&from == this)
        return;
    std::deque<FileDescriptor*> moved;
    std::size_t count = 0;
    {
        // The two mutexes are held in turn, never together, so queues spliced into each other at
        // the same time cannot deadlock.
        std::lock_guard<std::mutex> lock(from.mutex_);
        moved.swap(from.entries_);
        count = from.descriptors_;
        from.descriptors_ = 0;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.insert(entries_.end(), moved.begin(), moved.end());
        descriptors_ += count;
    }
    // Several entries may have arrived at once, enough for more than one waiting reader.
    ready_.notify_all();
}

void work_queue::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    descriptors_ = 0;
    taken_ = 0;
}

} // namespace updatemodule
