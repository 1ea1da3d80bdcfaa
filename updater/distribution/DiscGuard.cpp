/*
 * Hands out one mutex per byte value from a double-checked table: a lock-free read finds an
 * existing mutex, and master_ is taken only when that read finds none.
 */
#include "updater/distribution/DiscGuard.h"

DiscGuard::DiscGuard()
{
    for (auto& slot : slots_)
        slot.store(nullptr, std::memory_order_relaxed);
}

std::mutex& DiscGuard::slot(char drive)
{
    // The cast keeps a negative char from becoming an index outside the 256 slots.
    std::atomic<std::mutex*>& entry = slots_[static_cast<unsigned char>(drive)];
    if (std::mutex* existing = entry.load(std::memory_order_acquire))
        return *existing;
    std::lock_guard<std::mutex> lock(master_);
    if (std::mutex* existing = entry.load(std::memory_order_acquire))
        return *existing;
    owned_.push_back(std::make_unique<std::mutex>());
    entry.store(owned_.back().get(), std::memory_order_release);
    return *owned_.back();
}

void DiscGuard::lock(char drive)
{
    if (drive != 0)
        slot(drive).lock();
}

void DiscGuard::unlock(char drive)
{
    if (drive != 0)
        slot(drive).unlock();
}
