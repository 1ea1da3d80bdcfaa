/*
 * Hands out a stable small number for each text, compared by its lower-case key. index_ leads from
 * key to number and entries_ from number to entry; map fills both, so that a number is always the
 * entry's position in the vector.
 */
#include "updater/distribution/RootStorage.h"

#include "common/Log.h"
#include "platform/AsciiText.h"

#include <Poco/Logger.h>

#include <stdexcept>

namespace Patcher {

int RootStorage::map(const std::string& text, bool log)
{
    auto entry = std::make_shared<RootEntry>(RootEntry{platform::asciiLower(text), text});
    std::lock_guard<std::mutex> indexLock(indexMutex_);
    // The candidate stays right until the push below because indexMutex_ is held throughout and
    // only map adds entries. With two entries stored, a new text gets 2 and lands at position 2.
    int candidate = 0;
    {
        std::lock_guard<std::mutex> entriesLock(entriesMutex_);
        candidate = static_cast<int>(entries_.size());
    }
    const auto inserted = index_.emplace(entry->key, candidate);
    if (inserted.second)
    {
        {
            std::lock_guard<std::mutex> entriesLock(entriesMutex_);
            entries_.push_back(entry);
        }
        if (log)
            LOG_INFO(Poco::Logger::root(), "mapped {" << candidate << "} -> " << text);
    }
    return inserted.first->second;
}

RootStorage::RootEntryPtr RootStorage::entry(int index) const
{
    std::lock_guard<std::mutex> lock(entriesMutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size())
        throw std::out_of_range("No root entry with index " + std::to_string(index));
    return entries_[static_cast<std::size_t>(index)];
}

std::string RootStorage::root(int index) const
{
    return entry(index)->text;
}

} // namespace Patcher
