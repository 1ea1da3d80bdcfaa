// checksum_cache: the MD5 of the game folder's files with their modification times, kept in
// the folder's "updater.cache.data" so that an unchanged file is not read again. Its header
// carries a number from 0 to 100 (the progress of the run that saved it; 100 when absent or
// invalid). The file is UTF-8 text with CR LF line ends:
//   qivUpdaterCRCCache<number>
//   <relative path>|<md5>|<modification time, seconds since 1970>
// Loading reads the file line by line (a regular file of the user's, opened without blocking)
// and stops, keeping what was read, at a line longer than 2047 characters, without two "|",
// with a checksum of other than 32 characters, or without a number, and when the run's stop
// flag is cleared; entries whose file is gone are skipped. A file longer than maxFileSize is
// no cache at all. Saving replaces the file whole (never a half-written cache), and leaves
// it alone when it already holds what would be written. One thread at a time.
#pragma once

#include "updatemodule/FileMd5.h"
#include "updatemodule/GameFolder.h"
#include "updatemodule/ModuleText.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace updatemodule {

class CacheLineReader;

class checksum_cache
{
public:
    struct Entry
    {
        std::string md5;
        std::uint32_t modified = 0;
    };
    using Credit = std::function<void(std::uint64_t amount)>;

    static constexpr const wchar_t* fileName = L"updater.cache.data";
    // Far above the cache of any game: a file longer is not read on.
    static constexpr std::size_t maxFileSize = 64 * 1024 * 1024;

    // With load set, reads the folder's cache file now and may save it later; running, when
    // given, is the run's stop flag.
    checksum_cache(const GameFolder& folder, bool load, const std::atomic<bool>* running = nullptr);
    checksum_cache(const checksum_cache&) = delete;
    checksum_cache& operator=(const checksum_cache&) = delete;

    unsigned number() const { return number_; }
    const std::map<std::wstring, Entry, NoCaseLess>& entries() const { return entries_; }

    // True when the file's MD5 differs from expected (without regard to case); checksum gets
    // the file's MD5. An entry whose modification time still matches is used without reading
    // the file (fromCache), crediting x per byte of its size in steps of at most 1,000,000
    // bytes; otherwise the file is hashed (x per hashed byte) and its entry replaced, or
    // removed when the file is gone. A hash ended by clearing running gives true and changes
    // nothing. known, when given, is the file's status the caller has just taken (it is then
    // not taken again).
    bool lookup(const std::wstring& expected, std::wstring& checksum, const std::wstring& path, const Credit& credit,
                double x, const std::atomic<bool>& running, bool& fromCache, const struct stat* known = nullptr);

    // Takes md5 as the MD5 of the file at path, which the run has just checked and put there;
    // info is its status (taken from the descriptor the run wrote it through).
    void remember(const std::wstring& path, const std::string& md5, const struct stat& info);

    // Drops the entry of path: the file was written since, perhaps within the second of the
    // entry's modification time.
    void forget(const std::wstring& path);

    // Puts each entry of this cache into target, in place of target's entry for the same
    // path: this cache holds the files a run wrote, whose modification time may still be the
    // second of the version target read before.
    void merge_into(checksum_cache& target) const;

    // Writes the file with min(number, 100) as its header number; only for a loaded cache.
    // False when nothing could be written; true without writing when the file read at load
    // time holds the same text already.
    bool save(unsigned number) const;

private:
    using Entries = std::map<std::wstring, Entry, NoCaseLess>;

    void load();
    // False when the file is longer than maxFileSize.
    bool loadLines(CacheLineReader& reader);
    // The entry of path, or end. A caller going through the files in the cache's own order
    // finds each right after the one before, without a search.
    Entries::iterator findEntry(const std::wstring& path);

    const GameFolder& folder_;
    GameFolder::StatusCursor cursor_;
    bool loaded_;
    const std::atomic<bool>* running_;
    unsigned number_ = 100;
    Entries entries_;
    Entries::iterator lastFound_ = entries_.end();
    // The file as load read it, when read whole ("" else).
    std::string loadedText_;
};

} // namespace updatemodule
