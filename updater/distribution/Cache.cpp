/*
 * Keeps an index of files below a root folder, with SHA1, size and modification time for each
 * path, and stores it as a text file with one "|"-separated line per entry. The constructor loads
 * the index; flush(), refresh() and the destructor write it back if it has changed. put() and
 * erase() keep the table, the running total size and the changed flag in step. Public methods take
 * the re-entrant lock, and the private helpers rely on their caller holding it. An index that
 * cannot be read is copied aside and the cache starts empty.
 */
#include "updater/distribution/Cache.h"

#include "common/ExceptionText.h"
#include "common/FileOperations.h"
#include "common/Log.h"
#include "common/UpdaterError.h"
#include "common/UrlOrPath.h"
#include "platform/Paths.h"
#include "updater/distribution/ItemNames.h"
#include "updater/distribution/SpaceFailure.h"
#include "updater/distribution/StreamCopy.h"
#include "updater/distribution/TextLines.h"

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace Patcher {

namespace {

// The tags select an index of the container. Paths are unique; a SHA1 may occur several times,
// because files with the same content can lie under different paths.
struct ByPath
{};
struct BySha1
{};

using EntryContainer = boost::multi_index_container<
    CacheEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPath>,
                                           boost::multi_index::member<CacheEntry, std::string, &CacheEntry::path>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<BySha1>, boost::multi_index::member<CacheEntry, std::string, &CacheEntry::sha1>>>>;

using Lock = std::lock_guard<std::recursive_mutex>;

// The exception is a Poco::Exception, so load() catches it: one bad line discards the whole index,
// not just that entry.
[[noreturn]] void corrupted()
{
    throw Poco::LogicException("Cache file is corrupted.");
}

CacheEntry parseLine(const std::string& line)
{
    const std::vector<std::string> fields = splitTrimmed(line, '|');
    // Fields after the fourth are ignored.
    if (fields.size() < 4 || !isSafeItemName(fields[0]) || !isSha1Text(fields[1]))
        corrupted();
    CacheEntry entry;
    entry.path = fields[0];
    entry.sha1 = fields[1];
    // The comma is accepted as a thousands separator, so "4,096" reads as 4096. Text that is not a
    // number throws a Poco exception and ends in setAside() like any other bad line.
    entry.size = Poco::NumberParser::parse64(fields[2], ',');
    entry.mtime = Poco::NumberParser::parse64(fields[3], ',');
    return entry;
}

// The separator stays at the end: "data\a.pak" gives "data\", and a name without a folder gives an
// empty string.
std::string parentOf(const std::string& path)
{
    const std::string::size_type last = path.find_last_of("\\/");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string timeStamp()
{
    return std::to_string(static_cast<long long>(std::time(nullptr)));
}

} // namespace

// Defined here so that the header needs no Boost. The destructor of Cache must stay in this file
// too, because deleting the entries needs the complete type.
struct Cache::Entries
{
    EntryContainer container;
};

bool CacheEntry::operator==(const CacheEntry& other) const
{
    return path == other.path && sha1 == other.sha1 && size == other.size && mtime == other.mtime;
}

// file_ is built from root_, so root_ must be declared before it in the class. A load that fails
// with a standard or Poco exception does not fail the construction.
Cache::Cache(const std::string& root, const std::string& relativeFile)
    : LogSource("Cache")
    , root_(Utilities::toDirectoryUrlOrPath(root))
    , file_(Utilities::joinCheckedPath(root_, relativeFile))
    , policy_(Utilities::defaultRetryPolicyWithLogger(&logger()))
    , entries_(std::make_unique<Entries>())
{
    Lock lock(mutex_);
    load();
}

Cache::~Cache()
{
    try
    {
        Lock lock(mutex_);
        save();
    }
    catch (...)
    {
        // save reports its own failures; nothing may leave a destructor.
    }
}

bool Cache::has(const std::string& path, const std::string& sha1) const
{
    Lock lock(mutex_);
    const auto& byPath = entries_->container.get<ByPath>();
    const auto found = byPath.find(path);
    return found != byPath.end() && found->sha1 == sha1;
}

bool Cache::find(const std::string& path, CacheEntry& entry) const
{
    Lock lock(mutex_);
    const auto& byPath = entries_->container.get<ByPath>();
    const auto found = byPath.find(path);
    if (found == byPath.end())
        return false;
    // Written just on success; the caller's entry is untouched when the path is unknown.
    entry = *found;
    return true;
}

std::vector<CacheEntry> Cache::findBySha1(const std::string& sha1) const
{
    Lock lock(mutex_);
    const auto range = entries_->container.get<BySha1>().equal_range(sha1);
    // Copies the entries while the lock is held, so the result stays valid when the table changes
    // later.
    std::vector<CacheEntry> result(range.first, range.second);
    return result;
}

// The SHA1 is computed from the file on disk with the lock held, so other callers wait meanwhile.
// Size and time are the caller's and are not compared with the file.
void Cache::add(const std::string& path, std::int64_t size, std::int64_t mtime)
{
    Lock lock(mutex_);
    std::string sha1;
    sha1OfFile(joinInsideFolder(root_, path), sha1, nullptr);
    put(CacheEntry{path, sha1, size, mtime});
}

void Cache::addEntry(const std::string& path, const std::string& sha1, std::int64_t size, std::int64_t mtime)
{
    Lock lock(mutex_);
    put(CacheEntry{path, sha1, size, mtime});
}

void Cache::remove(const std::string& path)
{
    Lock lock(mutex_);
    erase(path);
}

void Cache::put(const CacheEntry& entry)
{
    checkItemName(entry.path, "cache path");
    checkSha1Text(entry.sha1);
    auto& byPath = entries_->container.get<ByPath>();
    const auto found = byPath.find(entry.path);
    if (found == byPath.end())
    {
        byPath.insert(entry);
    }
    else
    {
        // An identical entry leaves the changed flag alone, which avoids rewriting the index for
        // nothing.
        if (*found == entry)
            return;
        // The old size must be read before replace() overwrites it. With a total of 1000,
        // replacing an entry of 300 by one of 500 gives 1000 - 300 + 500 = 1200.
        totalSize_ -= found->size;
        byPath.replace(found, entry);
    }
    totalSize_ += entry.size;
    changed_ = true;
}

void Cache::erase(const std::string& path)
{
    auto& byPath = entries_->container.get<ByPath>();
    const auto found = byPath.find(path);
    if (found == byPath.end())
        return;
    totalSize_ -= found->size;
    byPath.erase(found);
    changed_ = true;
}

void Cache::load()
{
    try
    {
        // A missing index is no error: the cache is empty and unchanged.
        if (!fileExists(file_))
            return;
        std::ifstream in(platform::hostPath(file_), std::ios::in | std::ios::binary);
        if (!in)
            throw Poco::OpenFileException(file_);
        readAll(in);
    }
    catch (const Poco::Exception& e)
    {
        setAside(e.displayText());
    }
    catch (const std::exception& e)
    {
        setAside(std::string("std::exception: ") + e.what());
    }
}

void Cache::readAll(std::istream& in)
{
    entries_->container.clear();
    totalSize_ = 0;
    std::string line;
    while (readLine(in, line))
    {
        if (!trimmed(line).empty())
            put(parseLine(line));
    }
    // A read error ends the loop just as the end of the file does; without this check a partly
    // read index would pass as complete.
    if (in.bad())
        throw Poco::ReadFileException(file_);
    // put() has set the flag for the lines read, so it is cleared last; otherwise loading alone
    // would cause a rewrite.
    changed_ = false;
}

void Cache::setAside(const std::string& reason)
{
    LOG_ERROR(logger(), reason);
    entries_->container.clear();
    totalSize_ = 0;
    // Marks the emptied table as changed, so that a later save() replaces the bad index, or
    // deletes it if no entry was added.
    changed_ = true;
    const std::string stamp = timeStamp();
    keepCopy(file_, file_ + ".corrupt." + stamp);
    // writeAndMove() leaves this copy of the text it last wrote. The stamped name keeps it apart
    // from the copy the next save makes.
    const std::string tmpCopy = file_ + ".tmp.copy";
    try
    {
        if (fileExists(tmpCopy))
            keepCopy(tmpCopy, tmpCopy + "." + stamp);
    }
    catch (const Poco::Exception& e)
    {
        LOG_WARNING(logger(), "Unable to keep a copy of file: " << e.displayText());
    }
    Utilities::tryDeleteFile(file_);
}

void Cache::flush()
{
    Lock lock(mutex_);
    save();
}

void Cache::save()
{
    if (!changed_)
        return;
    if (entries_->container.empty())
    {
        Utilities::tryDeleteFile(file_, &policy_);
        LOG_INFO(logger(), "Cache file is deleted");
        return;
    }
    LOG_INFO(logger(), "Cache file is being updated...");
    try
    {
        writeAndMove();
        saveLackedSpace_ = false;
        return;
    }
    catch (const Poco::Exception& error)
    {
        saveLackedSpace_ = failedForSpace(error);
        LOG_ERROR(logger(), "Cache file update is failed. " << error.displayText());
    }
    catch (...)
    {
        saveLackedSpace_ = false;
        LOG_ERROR(logger(), common::currentExceptionText({"Cache file update is failed. ",
                                                          "Cache file update is failed. std::exception: ",
                                                          "Unknown exception while updating cache file"}));
    }
    // After a failed write the old index is removed, as it no longer matches the table. The
    // changed flag is still set, so the next save() tries again.
    Utilities::tryDeleteFile(file_, &policy_);
}

bool Cache::lastSaveLackedSpace() const
{
    Lock lock(mutex_);
    return saveLackedSpace_;
}

void Cache::writeAndMove()
{
    std::ostringstream text;
    for (const CacheEntry& entry : entries_->container.get<ByPath>())
        text << entry.path << '|' << entry.sha1 << '|' << entry.size << '|' << entry.mtime << "\r\n";
    const std::string tmp = file_ + ".tmp";
    Utilities::writeFile(tmp, text.str());
    // The copy has to come before the move, which takes the temporary file away. The index itself
    // is replaced after the full text has been written.
    keepCopy(tmp, tmp + ".copy");
    Utilities::moveFile(tmp, file_, &policy_);
    changed_ = false;
    LOG_INFO(logger(), "Cache file is updated");
}

// Failures are logged and swallowed, so a missing copy does not make a save or a load fail.
void Cache::keepCopy(const std::string& from, const std::string& to)
{
    try
    {
        copyFile(from, to);
    }
    catch (const Poco::Exception& e)
    {
        LOG_WARNING(logger(), "Unable to keep a copy of file: " << e.displayText());
    }
    catch (...)
    {
        LOG_WARNING(logger(), "Unknown exception. Unable to keep a copy of file");
    }
}

bool Cache::isCurrent(const CacheEntry& entry) const
{
    try
    {
        const std::string path = joinInsideFolder(root_, entry.path);
        // Compares the modification time, not size or content; a path that cannot be examined
        // counts as not current.
        return fileExists(path) && fileModificationTime(path) == entry.mtime;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void Cache::refresh()
{
    Lock lock(mutex_);
    // Stale paths are collected first, because erasing inside the loop would invalidate its
    // iterator. They are copies, so the log line can still use the path after its entry is gone.
    std::vector<std::string> stale;
    for (const CacheEntry& entry : entries_->container.get<ByPath>())
    {
        if (!isCurrent(entry))
            stale.push_back(entry.path);
    }
    for (const std::string& path : stale)
    {
        erase(path);
        LOG_INFO(logger(), "Entry removed from cache: " << path);
    }
    save();
}

void Cache::removeAllFiles(std::set<std::string>& folders, CacheObserver* observer)
{
    Lock lock(mutex_);
    folders.clear();
    // Works on a copy, since erase() changes the table during the loop. An entry is reported and
    // erased even if deleting its file failed.
    const std::vector<CacheEntry> all(entries_->container.get<ByPath>().begin(),
                                      entries_->container.get<ByPath>().end());
    for (const CacheEntry& entry : all)
    {
        folders.insert(parentOf(entry.path));
        try
        {
            Utilities::tryDeleteFile(joinInsideFolder(root_, entry.path), &policy_);
        }
        catch (const Poco::Exception& e)
        {
            LOG_WARNING(logger(), "File is not deleted: " << e.displayText());
        }
        // The observer runs with the lock held; being re-entrant, the lock lets it query the cache
        // from the same thread.
        if (observer != nullptr)
            observer->onCacheEntry(entry);
        erase(entry.path);
    }
    // Files directly in the root have contributed an empty name, which is not a folder to report.
    folders.erase(std::string());
    Utilities::tryDeleteFile(file_, &policy_);
    // The table is empty and its file has been dealt with, so the destructor has nothing left to
    // save.
    changed_ = false;
}

std::int64_t Cache::totalSize() const
{
    Lock lock(mutex_);
    return totalSize_;
}

bool Cache::changed() const
{
    Lock lock(mutex_);
    return changed_;
}

} // namespace Patcher
