// RootStorage: the process-wide table that interns texts (item paths, files roots) compared
// without regard to ASCII letter case. Each distinct text gets a small index once, in the
// order of first interning (the first gets 0); indexes never change or go away while the
// store lives. An existing text keeps the letter case it was first given.
// Created once by the updater (RootStorage::create()) and reached through instance(), which
// throws std::logic_error before that.
// Threads: every operation is safe from any thread. Interning holds the index lock and takes
// the entries lock inside it; lookups by index take only the entries lock.
#pragma once

#include "common/Singleton.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Patcher {

class RootStorage : public Singleton<RootStorage>
{
public:
    struct RootEntry
    {
        std::string key;  // the text with ASCII letters in lower case
        std::string text; // the text as first given
    };
    using RootEntryPtr = std::shared_ptr<const RootEntry>;

    RootStorage() = default;
    RootStorage(const RootStorage&) = delete;
    RootStorage& operator=(const RootStorage&) = delete;

    // The index of the text's key, interned when new. With log set, a new text is logged on
    // the root logger: "mapped {<index>} -> <text>".
    int map(const std::string& text, bool log = false);

    // The entry of an index that map returned; std::out_of_range for any other.
    RootEntryPtr entry(int index) const;
    // The entry's text (as first given).
    std::string root(int index) const;

private:
    std::mutex indexMutex_;
    std::map<std::string, int> index_; // key -> index
    mutable std::mutex entriesMutex_;
    std::vector<RootEntryPtr> entries_;
};

} // namespace Patcher
