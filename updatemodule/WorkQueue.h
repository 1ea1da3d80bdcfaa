// work_queue: hands file descriptors from one thread of an update run to the next. A null
// entry is a wake-up: it pops as null and makes a blocked reader look at the run again.
// A reader that takes an entry with take() keeps it counted until release(), so idle() tells
// that nothing is queued and nothing is on its way to another queue. Any thread.
#pragma once

#include "updatemodule/FileList.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace updatemodule {

class work_queue
{
public:
    void push(FileDescriptor* descriptor);
    // Blocks until there is an entry.
    FileDescriptor* pop();
    // As pop; a descriptor (not a wake-up) stays counted as taken until release().
    FileDescriptor* take();
    void release();
    // No entry at all (wake-ups count).
    bool empty() const;
    // No descriptor queued and none taken.
    bool idle() const;
    // Moves every entry of from to the tail of this queue.
    void splice(work_queue& from);
    void clear();

private:
    FileDescriptor* popLocked(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<FileDescriptor*> entries_;
    std::size_t descriptors_ = 0;
    std::size_t taken_ = 0;
};

} // namespace updatemodule
