#include "updatemodule/StatusPrefetch.h"

#include <system_error>

namespace updatemodule {

StatusPrefetch::StatusPrefetch(const GameFolder& folder, std::vector<const FileDescriptor*> order,
                               const std::atomic<bool>& running, std::chrono::steady_clock::duration freshFor)
    : folder_(folder)
    , order_(std::move(order))
    , slots_(order_.size())
    , running_(running)
    , freshFor_(freshFor)
{
    try
    {
        thread_ = std::thread([this] { run(); });
    }
    catch (const std::system_error&)
    {
        // The caller then takes every status itself.
    }
}

StatusPrefetch::~StatusPrefetch()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void StatusPrefetch::run()
{
    GameFolder::StatusCursor cursor;
    for (std::size_t i = 0; i < order_.size() && running_ && !stop_; ++i)
    {
        Slot& slot = slots_[i];
        slot.present = folder_.status(order_[i]->path, slot.info, cursor);
        slot.taken = std::chrono::steady_clock::now();
        done_.store(i + 1, std::memory_order_release);
    }
}

bool StatusPrefetch::take(const FileDescriptor& descriptor, bool& present, struct stat& info)
{
    if (next_ >= order_.size() || order_[next_] != &descriptor)
        return false;
    const std::size_t index = next_++;
    if (index >= done_.load(std::memory_order_acquire))
        return false;
    const Slot& slot = slots_[index];
    if (std::chrono::steady_clock::now() - slot.taken > freshFor_)
        return false;
    present = slot.present;
    info = slot.info;
    return true;
}

} // namespace updatemodule
