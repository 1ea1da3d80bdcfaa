/*
 * Chunks travel in a circle: put fills one from the pool and queues it, the thread takes it in
 * takeNext, writeOne hands it to its owner, and recycle returns it to the pool and its bytes to
 * the budget. One mutex guards the queue, the pool, the budget and the owner table, but it is not
 * held during writeChunk, so producers can queue while the disk is busy. A failed write is kept by
 * markFailed and thrown later, from put or drain, on the caller's thread. An owner has to be added
 * before its first put.
 */
#include "downloader/FileActiveCache.h"

#include "common/Log.h"
#include "common/Utilities.h"
#include "platform/GuardedCopy.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

namespace vav {

namespace {

constexpr std::int64_t kPoolIdleSeconds = 10;

[[noreturn]] void throwStructuredException(std::uint32_t code, void* records)
{
    throw StructuredException(records, code);
}

} // namespace

FileActiveCache::FileActiveCache(std::int64_t capacity) : LogSource("vav.FileActiveCache"), freeBytes_(capacity)
{
    // Started in the body, once the mutex, the queue and the conditions exist, because the thread
    // uses them at once.
    thread_ = std::thread([this]() { threadEntry(); });
}

FileActiveCache::~FileActiveCache()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    budgetFreed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

FileActiveCache::ObserverState& FileActiveCache::stateOf(ActiveCacheObserver* owner)
{
    const auto found = observers_.find(owner);
    if (found == observers_.end())
        throw std::logic_error("Observer is missing");
    return found->second;
}

void FileActiveCache::put(ActiveCacheObserver* owner, const char* data, std::uint32_t size, std::int64_t offset)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits only below 0, so with 1 byte free a 100-byte chunk is still taken and leaves -99; the
    // next put then waits for recycle.
    while (freeBytes_ < 0)
    {
        if (stopping_)
            return;
        budgetFreed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    // Looked up after the wait, which releases the lock: the owner may have failed in the
    // meantime.
    ObserverState& state = stateOf(owner);
    if (state.failed)
        throw Poco::Exception(state.errorText, state.errorCode);

    std::shared_ptr<FileChunk> chunk;
    if (!chunkPool_.empty())
    {
        chunk = std::move(chunkPool_.front());
        chunkPool_.pop_front();
    }
    else
    {
        chunk = std::make_shared<FileChunk>();
    }
    // One signal per empty queue is enough, since the thread keeps taking chunks until it finds
    // none.
    const bool wasEmpty = queue_.empty();
    freeBytes_ -= size;
    chunk->owner = owner;
    chunk->offset = offset;
    chunk->data.assign(data, size);
    queue_.push_back(std::move(chunk));
    state.queuedBytes += size;
    if (wasEmpty)
        wake_.notify_one();
}

void FileActiveCache::addObserver(ActiveCacheObserver* owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!observers_.emplace(owner, ObserverState()).second)
        throw std::logic_error("Observer is already registered");
}

void FileActiveCache::waitUntilWritten(ActiveCacheObserver* owner)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = observers_.find(owner);
    if (found == observers_.end())
        throw std::logic_error("Observer is not registered");
    // The iterator survives the wait because other owners' insertions and erasures leave std::map
    // iterators valid.
    budgetFreed_.wait(lock, [&found]() { return found->second.queuedBytes <= 0; });
}

// The lock is free between the wait and the erase, so the caller must have stopped putting for
// this owner before calling.
void FileActiveCache::removeObserver(ActiveCacheObserver* owner)
{
    waitUntilWritten(owner);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = observers_.find(owner);
    if (found == observers_.end())
        throw std::logic_error("Observer is not registered");
    // failedCount_ counts the failed owners still registered; writeOne skips its lookup result
    // when it is 0.
    if (found->second.failed)
        --failedCount_;
    observers_.erase(found);
}

void FileActiveCache::drain(ActiveCacheObserver* owner)
{
    waitUntilWritten(owner);
    std::lock_guard<std::mutex> lock(mutex_);
    const ObserverState& state = stateOf(owner);
    if (state.failed)
        throw Poco::Exception(state.errorText, state.errorCode);
}

std::shared_ptr<FileChunk> FileActiveCache::takeNext()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = Utilities::nowSeconds();
    if (!queue_.empty())
    {
        std::shared_ptr<FileChunk> chunk = std::move(queue_.front());
        queue_.pop_front();
        lastActivity_ = now;
        return chunk;
    }
    const std::int64_t idle = now - lastActivity_;
    // Frees the spare chunks after more than 10 idle seconds: with the last chunk taken at 100, a
    // check at 111 clears the pool.
    if (idle > kPoolIdleSeconds)
    {
        chunkPool_.clear();
        lastActivity_ = now;
    }
    return nullptr;
}

void FileActiveCache::recycle(const std::shared_ptr<FileChunk>& chunk)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must equal the size that put counted, so writeChunk must not change the length of data.
        const auto size = static_cast<std::int64_t>(chunk->data.size());
        const auto found = observers_.find(chunk->owner);
        if (found != observers_.end())
            found->second.queuedBytes -= size;
        freeBytes_ += size;
        chunk->owner = nullptr;
        chunkPool_.push_back(chunk);
    }
    // Producers and drains wait on the same condition for different things, so waking just one
    // could pick the wrong waiter.
    budgetFreed_.notify_all();
}

void FileActiveCache::markFailed(ActiveCacheObserver* owner, const std::string& text, int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = observers_.find(owner);
    // The first failure wins; later ones don't replace its text and code.
    if (found == observers_.end() || found->second.failed)
        return;
    found->second.failed = true;
    found->second.errorText = text;
    found->second.errorCode = code;
    ++failedCount_;
}

// Writes the next chunk, or waits up to a second for one; false once stopping with nothing
// left to write.
bool FileActiveCache::writeOne()
{
    std::shared_ptr<FileChunk> chunk = takeNext();
    if (!chunk)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Checked again under the lock, because a put may have queued a chunk since takeNext
        // returned, and its signal would have found nobody waiting.
        if (queue_.empty())
        {
            if (stopping_)
                return false;
            wake_.wait_for(lock, std::chrono::seconds(1));
        }
        return true;
    }
    bool drop = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = observers_.find(chunk->owner);
        drop = failedCount_ > 0 && found != observers_.end() && found->second.failed;
    }
    std::string failure;
    int code = 0;
    if (!drop)
    {
        try
        {
            chunk->owner->writeChunk(chunk);
        }
        catch (const Poco::Exception& e)
        {
            failure = e.displayText() + ", code: " + std::to_string(e.code());
            code = e.code();
        }
        catch (const StructuredException& e)
        {
            failure = "StructuredException, code: " + std::to_string(e.code());
        }
        catch (const std::exception& e)
        {
            failure = std::string("std::exception: ") + e.what();
        }
        catch (...)
        {
            failure = "unknown exception inside thread FileActiveCache";
        }
    }
    // The failure is recorded before recycle, which may bring the owner's queued bytes to 0 and
    // wake a drain that must see it. A dropped chunk also passes through recycle, or that drain
    // would wait forever.
    if (!failure.empty())
    {
        LOG_ERROR(logger(), failure);
        markFailed(chunk->owner, failure, code);
    }
    recycle(chunk);
    return true;
}

void FileActiveCache::threadEntry()
{
    LOG_INFO(logger(), "FileActiveCache thread running");
    // Installed before the first write, so that a fault inside writeChunk reaches writeOne as a
    // StructuredException it can catch.
    const platform::StructuredExceptionTranslator previous =
        platform::setStructuredExceptionTranslator(&throwStructuredException);
    for (;;)
    {
        try
        {
            if (!writeOne())
                break;
        }
        catch (...)
        {
            // Only the cache's own bookkeeping can get here (memory); keep serving.
            LOG_ERROR(logger(), "unknown exception inside thread FileActiveCache");
        }
    }
    LOG_INFO(logger(), "FileActiveCache thread stopped.");
    platform::setStructuredExceptionTranslator(previous);
}

} // namespace vav
