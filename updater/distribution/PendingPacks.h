// PendingPacks: the packs that were downloaded whole but whose items are not all extracted
// yet. The set survives an interrupted run in the list file ".qiv.pending.packs.txt" of the
// temporary folder (one local pack path per line, CR LF), so that the next run of the same
// distribution extracts them instead of downloading them again. Pack files are named after a
// hash of their full source, so a pack of another version never passes for this one.
//
// Construction reads the list (paths whose file is gone are dropped) and deletes the file;
// destruction writes it again when packs are pending (a failure is only logged: the next run
// then downloads those packs again).
// Threads: every operation takes the object's lock (download thread adds, handling thread
// removes, main thread reads).
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace Patcher {

class PendingPacks
{
public:
    explicit PendingPacks(const std::string& listFile);
    ~PendingPacks();

    PendingPacks(const PendingPacks&) = delete;
    PendingPacks& operator=(const PendingPacks&) = delete;

    // False, with the error "Failed to insert package: <path>", when already pending.
    bool add(const std::string& path);
    bool contains(const std::string& path) const;
    // False, with the error "Failed to remove package: <path>", when not pending.
    bool remove(const std::string& path);
    // Forgets every pack (nothing is written at the end).
    void clear();
    std::set<std::string> paths() const;

private:
    const std::string listFile_;
    mutable std::mutex mutex_;
    std::set<std::string> paths_;
};

} // namespace Patcher
