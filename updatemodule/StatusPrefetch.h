// StatusPrefetch: the status of files a caller is about to look at in a known order, taken
// ahead of it on a thread of its own. On an up-to-date game the checker does little besides
// taking each file's status, so the two halves of that work run side by side.
#pragma once

#include "updatemodule/FileList.h"
#include "updatemodule/GameFolder.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace updatemodule {

class StatusPrefetch
{
public:
    // Starts on order at once (or never, when no thread can be had); stops when running is
    // cleared.
    StatusPrefetch(const GameFolder& folder, std::vector<const FileDescriptor*> order, const std::atomic<bool>& running,
                   std::chrono::steady_clock::duration freshFor = std::chrono::milliseconds(100));
    // Stops and waits for the thread.
    ~StatusPrefetch();
    StatusPrefetch(const StatusPrefetch&) = delete;
    StatusPrefetch& operator=(const StatusPrefetch&) = delete;

    // For the files of order, asked in that order by one thread: true with what the thread
    // found (present tells whether the name exists) once it has taken that file's status;
    // false when it has not got that far, when that status is older than freshFor (a caller
    // that spent long on earlier files, hashing them, sees a file as it is now), or when
    // descriptor is not the next in order. The caller then takes the status itself.
    bool take(const FileDescriptor& descriptor, bool& present, struct stat& info);
    // How many of order the thread has taken so far.
    std::size_t taken() const { return done_.load(std::memory_order_acquire); }

private:
    struct Slot
    {
        struct stat info;
        bool present = false;
        std::chrono::steady_clock::time_point taken;
    };
    void run();

    const GameFolder& folder_;
    const std::vector<const FileDescriptor*> order_;
    std::vector<Slot> slots_;
    const std::atomic<bool>& running_;
    const std::chrono::steady_clock::duration freshFor_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> done_{0};
    std::size_t next_ = 0;
    std::thread thread_;
};

} // namespace updatemodule
