// DiscGuard: the process-wide per-drive locks that serialise disc work. While one block is
// read from or written to a drive under its lock, no other copy touches that drive; copies
// on different drives run freely. One lock per drive letter, made on first use and kept for
// the life of the guard. Drive 0 (a side without a drive) takes no lock.
// Created once by the updater (DiscGuard::create()) and reached through instance(), which
// throws std::logic_error before that.
// Threads: any thread may lock and unlock; a thread holds at most one drive lock at a time
// (the copy routines never nest a read and a write), so the locks cannot deadlock.
#pragma once

#include "common/Singleton.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class DiscGuard : public Singleton<DiscGuard>
{
public:
    DiscGuard();
    DiscGuard(const DiscGuard&) = delete;
    DiscGuard& operator=(const DiscGuard&) = delete;

    // Waits for the drive's lock; drive 0 does nothing.
    void lock(char drive);
    // Releases the drive's lock held by this thread; drive 0 does nothing.
    void unlock(char drive);

private:
    std::mutex& slot(char drive);

    std::mutex master_;
    std::array<std::atomic<std::mutex*>, 256> slots_;
    std::vector<std::unique_ptr<std::mutex>> owned_; // guarded by master_
};
