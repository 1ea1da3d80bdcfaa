// Cache: what the updater knows of the files it placed or checked in a game folder (SHA-1,
// size, modification time), kept in ".qiv.meta.dir\.qiv.cache.txt", so that a later update
// tells without hashing which items are already in the wanted state.
//
// The file: one line per entry, "path|sha1|size|mtime" and CR LF, in byte order of path.
// Reading splits at every "|" and trims each field; further fields are ignored, empty lines
// add nothing, and a last line without its line end is read. A line with fewer than four
// fields, a path that ItemNames.h calls unsafe, a sha1 that is not 40 hex digits or a number
// that does not parse makes the whole file corrupt: it is copied aside to "<file>.corrupt.
// <seconds>" (with "<file>.tmp.copy" to "<file>.tmp.copy.<seconds>"), deleted, and the cache
// starts empty, so every item counts as absent. A corrupt file never stops the updater.
//
// Saving (flush, refresh, the destructor) writes "<file>.tmp", copies it to
// "<file>.tmp.copy", then moves it onto the file. A failed save is logged and leaves no
// cache file behind, so no later run trusts stale entries; nothing is thrown, but the owner
// may ask whether the volume had no room (lastSaveLackedSpace). An empty cache deletes the
// file.
//
// Paths are the items' lower-case keys or metadata names relative to the root; on the disc
// they are resolved inside the root (joinInsideFolder: case-insensitive, no way out through
// a symbolic link).
// Threads: every operation holds the cache's recursive lock for its whole run, so the item
// pipeline's threads and the distribution manager may share one cache.
#pragma once

#include "common/LogSource.h"
#include "common/Utilities.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Patcher {

struct CacheEntry
{
    std::string path;
    std::string sha1;
    std::int64_t size = 0;
    std::int64_t mtime = 0; // whole seconds since 1970-01-01 UTC

    bool operator==(const CacheEntry& other) const;
    bool operator!=(const CacheEntry& other) const { return !(*this == other); }
};

class CacheObserver
{
public:
    virtual ~CacheObserver() = default;
    // One entry that removeAllFiles has dealt with.
    virtual void onCacheEntry(const CacheEntry& entry) = 0;
};

class Cache : public LogSource
{
public:
    // root: the game folder; relativeFile: the cache file's path below it. Loads the file.
    Cache(const std::string& root, const std::string& relativeFile);
    // Saves when changed; never throws.
    ~Cache();

    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // True when the path is held with exactly this sha1 (case-sensitive).
    bool has(const std::string& path, const std::string& sha1) const;
    // Copies the path's entry out; false when absent.
    bool find(const std::string& path, CacheEntry& entry) const;
    // The entries that hold this sha1, in path order.
    std::vector<CacheEntry> findBySha1(const std::string& sha1) const;

    // Hashes root + path and records it with the given size and time. An unsafe path throws
    // InvalidDistr; a missing file the file layer's exception.
    void add(const std::string& path, std::int64_t size, std::int64_t mtime);
    // Records the values; an unsafe path or a sha1 that is not 40 hex digits throws
    // InvalidDistr (such an entry could not be read back).
    void addEntry(const std::string& path, const std::string& sha1, std::int64_t size, std::int64_t mtime);
    // Forgets the path; nothing when absent.
    void remove(const std::string& path);

    // Drops every entry whose file is gone, cannot be reached inside the root, or has
    // another modification time (logged "Entry removed from cache: <path>"), then saves.
    void refresh();
    // Saves when changed.
    void flush();
    // Whether the last save failed because the volume had no room for the file.
    bool lastSaveLackedSpace() const;

    // Deletes the file of every entry (one that would lie outside the root is only
    // forgotten), tells the observer (may be null) of each, and the cache file; fills folders
    // with the entries' parent folders (relative, with their trailing separator; never the
    // root itself) for the caller to remove.
    void removeAllFiles(std::set<std::string>& folders, CacheObserver* observer);

    std::int64_t totalSize() const;
    bool changed() const;
    // The root with its trailing separator, and the cache file's path.
    const std::string& root() const { return root_; }
    const std::string& file() const { return file_; }

private:
    struct Entries;

    void put(const CacheEntry& entry);
    void erase(const std::string& path);
    void load();
    void readAll(std::istream& in);
    void setAside(const std::string& reason);
    void save();
    void writeAndMove();
    void keepCopy(const std::string& from, const std::string& to);
    bool isCurrent(const CacheEntry& entry) const;

    std::string root_;
    std::string file_;
    Utilities::RetryPolicy policy_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<Entries> entries_;
    std::int64_t totalSize_ = 0;
    bool changed_ = false;
    bool saveLackedSpace_ = false;
};

} // namespace Patcher
