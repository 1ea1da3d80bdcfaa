// vav::FileActiveCache: the write-behind cache between the network and the disk. Segment
// threads put() received bytes and go back to reading; one writer thread hands the chunks,
// in the order they arrived, back to their owners (writeChunk), which put them into their
// files. A byte budget bounds the memory of queued chunks: when it is used up, put() waits
// (a put may overdraw it by one chunk).
//
// Failure isolation: a write that throws, including a failed page-in of a mapped view (a
// structured exception, SIGBUS here), marks only that owner failed. Its queued chunks are
// dropped, its next put() throws Poco::Exception with the recorded text and code (the failed
// write's own: ERROR_DISK_FULL for a full volume, 0 when it had none), and every other owner
// goes on being written.
//
// Threads: put, drain, addObserver and removeObserver from any thread; writeChunk runs on the
// cache's thread only. Log lines go to "vav.FileActiveCache".
#pragma once

#include "common/LogSource.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vav {

class ActiveCacheObserver;

struct FileChunk
{
    ActiveCacheObserver* owner = nullptr;
    std::int64_t offset = 0;
    std::string data;
};

class ActiveCacheObserver
{
public:
    // Called on the cache's thread; a throw marks this owner failed.
    virtual void writeChunk(const std::shared_ptr<FileChunk>& chunk) = 0;

protected:
    ~ActiveCacheObserver() = default;
};

// What the cache's thread turns a structured exception into.
class StructuredException
{
public:
    StructuredException(void* records, std::uint32_t code) : records_(records), code_(code) {}
    void* records() const { return records_; }
    std::uint32_t code() const { return code_; }

private:
    void* records_;
    std::uint32_t code_;
};

class FileActiveCache : protected LogSource
{
public:
    // The scheduler's budget: 4 MiB. Measured against deeper queues (up to 100 MiB), a short
    // queue keeps the chunks warm in memory and the download as fast as the disk allows.
    static constexpr std::int64_t kDefaultCapacity = 4194304;

    explicit FileActiveCache(std::int64_t capacity);
    // Writes what is still queued, then stops the thread.
    ~FileActiveCache();

    FileActiveCache(const FileActiveCache&) = delete;
    FileActiveCache& operator=(const FileActiveCache&) = delete;

    // Queues a copy of the bytes. Waits while the budget is used up (returns without queueing
    // when the cache is being destroyed). Throws the owner's recorded failure, or
    // std::logic_error "Observer is missing" for an unknown owner.
    void put(ActiveCacheObserver* owner, const char* data, std::uint32_t size, std::int64_t offset);

    // std::logic_error "Observer is already registered" for a second registration.
    void addObserver(ActiveCacheObserver* owner);
    // Waits until every byte put for the owner has been written or dropped, then forgets it;
    // std::logic_error "Observer is not registered" for an unknown owner.
    void removeObserver(ActiveCacheObserver* owner);
    // Waits like removeObserver, keeps the owner registered, and throws its recorded failure
    // (Poco::Exception) when it has one.
    void drain(ActiveCacheObserver* owner);

private:
    struct ObserverState
    {
        std::int64_t queuedBytes = 0;
        bool failed = false;
        std::string errorText;
        int errorCode = 0;
    };

    ObserverState& stateOf(ActiveCacheObserver* owner);
    std::shared_ptr<FileChunk> takeNext();
    void recycle(const std::shared_ptr<FileChunk>& chunk);
    void markFailed(ActiveCacheObserver* owner, const std::string& text, int code);
    void waitUntilWritten(ActiveCacheObserver* owner);
    bool writeOne();
    void threadEntry();

    std::map<ActiveCacheObserver*, ObserverState> observers_;
    std::int64_t freeBytes_; // the budget not taken by queued chunks; may go below 0
    bool stopping_ = false;
    std::deque<std::shared_ptr<FileChunk>> chunkPool_;
    std::deque<std::shared_ptr<FileChunk>> queue_;
    std::mutex mutex_;
    std::condition_variable wake_;        // the thread: a chunk arrived, or stop
    std::condition_variable budgetFreed_; // producers and drains: a chunk was written or dropped
    std::int64_t lastActivity_ = 0;
    int failedCount_ = 0;
    std::thread thread_;
};

} // namespace vav
