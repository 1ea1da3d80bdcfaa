// The update algorithm: cache refresh, pack decision, task sizing, the three passes of each
// stage, deleted items and the metadata cleanup.
#include "updater/distribution/DistrManager.h"

#include "common/DirectoryListing.h"
#include "common/InterruptionToken.h"
#include "common/Log.h"
#include "common/Singleton.h"
#include "common/UpdaterError.h"
#include "common/UrlOrPath.h"
#include "downloader/GDownloader.h"
#include "platform/Paths.h"
#include "updater/app/Task.h"
#include "updater/app/TaskUpdater.h"
#include "updater/app/TaskWeights.h"
#include "updater/app/TotalProgress.h"
#include "updater/distribution/DownloadHelpers.h"
#include "updater/distribution/HDDObserver.h"
#include "updater/distribution/StreamCopy.h"
#include "updater/distribution/UpdateParallelizer.h"
#include "updater/distribution/Wraps.h"

#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <stdexcept>

namespace Patcher {

namespace {

// The file's content as the cache knows it while its time and size are the recorded ones
// (the rule every cached item follows); hashed otherwise.
std::string currentSha1(const std::string& path, const CacheEntry& cached)
{
    if (fileModificationTime(path) == cached.mtime
        && static_cast<std::int64_t>(Poco::File(platform::hostPath(path)).getSize()) == cached.size)
        return cached.sha1;
    std::string sha1;
    sha1OfFile(path, sha1, nullptr);
    return sha1;
}

// Logs the rate of a long loop over items, at most once per interval and once at the end.
class ItemRateLog
{
public:
    ItemRateLog(Poco::Logger& logger, std::int64_t total, std::int64_t intervalSeconds)
        : logger_(logger)
        , total_(total)
        , interval_(intervalSeconds)
        , lastTime_(now())
    {
    }

    // Call once per item. Calls inside the interval stay silent, but the one that reaches the
    // total is logged however little time has passed.
    void tick()
    {
        ++count_;
        const std::int64_t elapsed = now() - lastTime_;
        if (count_ < total_ && elapsed < interval_)
            return;
        // An empty total counts as complete, which avoids a division by zero. The fraction is cut
        // off, so 1 of 3 shows as 33%.
        const auto percent = static_cast<unsigned>(total_ > 0 ? count_ * 100.0 / total_ : 100.0);
        // Covers the time since the last log line, not the whole loop: 300 items in 15 seconds
        // give 20. The clock has whole seconds, so elapsed can be 0, and then the plain item count
        // is shown.
        const std::int64_t rate = elapsed > 0 ? (count_ - lastCount_) / elapsed : count_ - lastCount_;
        LOG_INFO(logger_, percent << "% completed, speed: " << rate << " items/second");
        lastTime_ = now();
        lastCount_ = count_;
    }

private:
    static std::int64_t now() { return Poco::Timestamp().epochTime(); }

    Poco::Logger& logger_;
    std::int64_t total_;
    std::int64_t interval_;
    std::int64_t count_ = 0;
    std::int64_t lastCount_ = 0;
    std::int64_t lastTime_;
};

std::string stageSuffix(unsigned stage)
{
    return " for stage: " + std::to_string(stage);
}

} // namespace

// Runs one complete update, and the order of its steps matters. prepare supplies the item lists,
// the cache refresh establishes what is on disk, and the pack decision and the stages depend on
// both. The token is stored first because later steps use it through token_.
void DistrManager::update(InterruptionToken& token)
{
    token_ = &token;
    claimTemporaryFolder();
    makeHidden(temporaryFolder_);
    // The old scope is destroyed before its successor is built. Assignment alone would construct
    // the new one while the old one still exists.
    downloaderScope_.reset();
    downloaderScope_ = std::make_unique<DownloaderScope>(token_, settings_.maxSimultaneousConnections());
    Singleton<GDownloader>::instance().defaultOptions().setMinSegmentSize(settings_.minSegmentSize());
    parallelizer_ = std::make_unique<UpdateParallelizer>(token);

    prepare();
    refreshCacheContent();
    runCommand("pre-update");
    decidePacks();
    applyStages();
    // The version is written only after each wanted item is confirmed in the cache. A run that
    // throws earlier leaves the previous installed version on record, and the next run looks for
    // deltas from that one.
    ensureUpToDate();
    InstalledVersion::write(metadataFolder_, versionInfo_.currentVersion());
    const std::string installedName = metadataFolderName_ + InstalledVersion::fileName;
    const std::string installedPath = Utilities::joinCheckedPath(destinationFolder_, installedName);
    cache_->add(installedName, 0, fileModificationTime(installedPath));
    runCommand("post-update");
    cleanupMetadata();
    // The record of what was placed is the run's last write: without room for it the run
    // failed, even though every item is in place.
    cache_->flush();
    if (cache_->lastSaveLackedSpace())
        throw DiskFullError("No room for the cache file: " + cache_->file());
}

// Only asks the cache to refresh itself; no version information is loaded and no item is fetched
// from here.
void DistrManager::fullUpdate()
{
    LOG_INFO(logger(), "Refreshing cache...");
    cache_->refresh();
}

// Brings the cache in line with the disk for the items of files_, so prepare must have run. Files
// are hashed only where the cache cannot already answer, and the later decisions then work from
// cache records instead of reading files again.
void DistrManager::refreshCacheContent()
{
    LOG_INFO(logger(), "Refreshing cache content...");
    // The weights are optional: without the singleton the task is created with a null pointer.
    TaskWeights* weights = TaskWeights::exists() ? &TaskWeights::instance() : nullptr;
    Task check(weights, TaskType::Check, static_cast<std::int32_t>(updatePeriod_));
    TaskUpdater updater(&check, token_);
    check.resume();
    ItemRateLog rateLog(logger(), static_cast<std::int64_t>(files_.entries().size()), 15);
    for (const auto& item : files_.entries())
    {
        const ControlEntry& entry = *item.second;
        rateLog.tick();
        const std::string key = entry.key();
        if (cache_->has(key, entry.sha1))
            continue;
        updater.onItem(key, entry.size);
        const std::string path = destinationOf(entry.path());
        if (!fileExists(path))
        {
            // A file that does not exist has nothing to hash, yet its size is reported so that the
            // progress moves past the item.
            updater.onBytes(entry.size);
            continue;
        }
        const std::int64_t mtime = fileModificationTime(path);
        CacheEntry cached;
        if (cache_->find(key, cached) && cached.mtime == mtime)
            continue; // known content, not the wanted one
        std::string sha1;
        // The real size goes into the cache, while progress counts the published entry.size; the
        // two can differ for a changed file.
        const auto size = static_cast<std::int64_t>(sha1OfFile(path, sha1, nullptr));
        updater.onBytes(entry.size);
        // What the file really holds, so a stale value never passes for a delta's base.
        cache_->addEntry(key, sha1, size, mtime);
    }
    // Saved at once, so the hashing need not be repeated if the run stops during the download.
    cache_->flush();
}

// Answers from the cache alone and stops at the first item whose wanted hash is not recorded. Its
// result is therefore only as current as the last refresh or placement.
bool DistrManager::isOutdated()
{
    for (const auto& item : files_.entries())
    {
        if (!cache_->has(item.second->key(), item.second->sha1))
        {
            LOG_INFO(logger(), "Distribution is out-dated");
            return true;
        }
    }
    LOG_INFO(logger(), "Distribution is up-to date");
    return false;
}

void DistrManager::ensureUpToDate()
{
    if (isOutdated())
        throw InternalError("Distribution should be in an up-to-dated state.");
}

// Chooses for each pack between downloading it whole and leaving its items to be fetched singly. A
// pack goes whole when the missing share of its bytes or the number of missing items exceeds the
// configured limit, or when its file is already in the temporary folder. It also fills pack.items,
// the list extractPack works through.
void DistrManager::decidePacks()
{
    CacheEntry cached;
    for (const auto& item : files_.entries())
    {
        const ControlEntryPtr& entry = item.second;
        const std::string key = packName(*entry);
        const auto found = packs_.find(key);
        if (found == packs_.end())
            throw InternalError("Package is missing: " + key);
        PackContent& pack = *found->second;
        // Only items without a record count as missing. One that is recorded with other content is
        // left to the delta pass or the single entries.
        if (cache_->find(entry->key(), cached))
            continue;
        pack.missingCount += 1;
        pack.missingSize += entry->size;
        pack.items.push_back(entry);
        // Stage 0 stands for "not set yet". A pack is handled in one stage, so its missing items
        // must all agree on it.
        if (pack.stage != 0 && pack.stage != entry->stage)
            throw std::logic_error("Pack content consists of items from different stages: " + pack.source);
        pack.stage = entry->stage;
    }
    for (auto& item : packs_)
    {
        PackContent& pack = *item.second;
        // Lets extractPack read the pack from front to back. Entries with equal offsets keep their
        // order.
        std::stable_sort(pack.items.begin(), pack.items.end(),
                         [](const ControlEntryPtr& a, const ControlEntryPtr& b) { return a->offset < b->offset; });
        // Integer arithmetic rounds down and the comparison is strict: 3 missing bytes of 8 give
        // 37, which passes a limit of 36 but not one of 37. A pack of size 0 gives 0.
        const std::int64_t percent = pack.totalSize > 0 ? pack.missingSize * 100 / pack.totalSize : 0;
        if (percent > settings_.packDownloadByPercent())
        {
            pack.whole = true;
            LOG_INFO(logger(), "Whole package " << item.first << " will be downloaded.");
        }
        else if (pack.missingCount > settings_.packDownloadByMissing())
        {
            // Many small items can stay under the percentage, yet each would become a separate job
            // in applyPatch.
            pack.whole = true;
            LOG_INFO(logger(), "Whole package " << item.first << " will be downloaded. Large number of items.");
        }
        else if (fileExists(pack.localPath))
        {
            // extractPack leaves the file behind when it is interrupted. The name is derived from
            // the pack's source, so a file found here belongs to this very pack.
            pack.whole = true;
        }
    }
}

// Sizes the four tasks, then runs three passes for each stage in ascending order: deltas, whole
// packs, single entries. Each pass ends before the next one selects its work, so a later pass sees
// what the earlier ones have already brought up to date.
void DistrManager::applyStages()
{
    if (!isOutdated())
    {
        // A run killed after placing the files leaves them up to date: the version is reached
        // only once its deleted items are gone too, and removing them again changes nothing.
        removeDeletedItems();
        return;
    }
    createTask(TaskType::Delta);
    createTask(TaskType::Extract);
    createTask(TaskType::SHA1);
    createTask(TaskType::Download);
    // Must come before sizeDownloadTasks, which first reads the stage sizes as pure delta bytes
    // and then adds the other downloads to them.
    sizeDeltaTask();
    sizeCheckTask();
    sizeDownloadTasks();
    for (unsigned stage = stageChannel_->firstStageNumber(); stage <= stageChannel_->lastStageNumber(); ++stage)
    {
        currentStage_ = stage;
        if (progress_)
            progress_->setStage(stage);
        applyDelta(stage);
        applySolution(stage);
        applyPatch(stage);
    }
    removeDeletedItems();
}

// Counts only deltas whose base is what the cache records for the file. The work covers both
// inputs, the download only the delta: a delta of 2 MB for a base of 10 MB adds 12 MB to the task
// and 2 MB to toFetch.
void DistrManager::sizeDeltaTask()
{
    std::int64_t total = 0;
    CacheEntry cached;
    for (const auto& item : deltas_.entries())
    {
        const ControlEntry& entry = *item.second;
        if (!cache_->find(entry.key(), cached) || cached.sha1 != entry.baseSha1)
            continue;
        stageSizes_.at(static_cast<std::size_t>(entry.stage)).toFetch += entry.size;
        total += entry.size + cached.size;
    }
    task(TaskType::Delta)->start(total, 0, std::string());
}

void DistrManager::sizeCheckTask()
{
    std::int64_t total = 0;
    std::int64_t processed = 0;
    for (const auto& item : files_.entries())
    {
        const ControlEntry& entry = *item.second;
        // Status 1 marks an entry stored compressed. Hashing runs on the unpacked file, so
        // resultSize is the amount of work there.
        const std::int64_t size = entry.status == 1 ? entry.resultSize : entry.size;
        total += size;
        // Items already correct count as done from the start, so the task opens at the real share
        // instead of at zero.
        if (cache_->has(entry.key(), entry.sha1))
            processed += size;
    }
    task(TaskType::SHA1)->start(total, processed, destinationFolder_);
}

// Adds the bytes of files to the delta bytes already in stageSizes_, then starts the Download and
// Extract tasks. A missing item stored as 4 MB and unpacking to 10 MB adds 4 to the download and
// 10 to the extraction.
void DistrManager::sizeDownloadTasks()
{
    // Summed before the loop below adds file bytes to the same fields; afterwards the delta share
    // could no longer be told apart.
    std::int64_t deltaBytes = 0;
    for (const StageSize& size : stageSizes_)
        deltaBytes += size.toFetch;
    std::int64_t extractTotal = 0;
    std::int64_t presentVolume = 0;
    std::int64_t finalVolume = 0;
    CacheEntry cached;
    for (const auto& item : files_.entries())
    {
        const ControlEntry& entry = *item.second;
        StageSize& stage = stageSizes_.at(static_cast<std::size_t>(entry.stage));
        stage.total += entry.size;
        finalVolume += entry.resultSize;
        const std::int64_t unpacked = entry.status == 1 ? entry.resultSize : entry.size;
        if (!cache_->find(entry.key(), cached))
        {
            stage.toFetch += entry.size;
            extractTotal += unpacked;
            continue;
        }
        // Items with outdated content count as present too, at the size they will have after the
        // update.
        presentVolume += entry.resultSize;
        if (cached.sha1 == entry.sha1)
        {
            // The item itself is fine, but its bytes arrive anyway as part of the whole pack. They
            // count as download and not as extraction.
            if (packs_.at(packName(entry))->whole)
                stage.toFetch += entry.size;
        }
        else if (!hasDelta(entry.pathIndex, cached.sha1))
        {
            // The recorded content has no delta leading on from it, so the full entry is needed.
            // Where a delta does exist, sizeDeltaTask has already counted it.
            stage.toFetch += entry.size;
            extractTotal += unpacked;
        }
    }
    std::int64_t toFetch = 0;
    for (const StageSize& size : stageSizes_)
        toFetch += size.toFetch;
    task(TaskType::Download)->start(toFetch, pendingPacksSize(), source_);
    task(TaskType::Extract)->start(extractTotal + deltaBytes, 0, "from different sources");
    if (progress_)
    {
        std::vector<StageProgress> stages;
        // Slot 0 is left out, so the first record passed on describes stage 1.
        for (std::size_t stage = 1; stage < stageSizes_.size(); ++stage)
        {
            StageProgress record;
            record.stageSize = stageSizes_[stage].total;
            record.updateSize = stageSizes_[stage].toFetch;
            record.updateDownloaded = 0;
            stages.push_back(record);
        }
        progress_->notifyCalculationFinished(presentVolume, finalVolume, stages);
    }
}

// Closes a pass: the parallelizer is finished first, and only then is a failure collected by its
// delegator rethrown in the calling thread. Without this the next pass could start on top of a
// failed one.
void DistrManager::finishPass()
{
    parallelizer_->finish();
    parallelizer_->delegator().rethrowIfAny();
}

// Queues the delta entries of this stage that are still required. Entries left out here are not
// lost, because the later passes select their work from packs_ and files_ on their own.
void DistrManager::applyDelta(unsigned stage)
{
    LOG_INFO(logger(), "Applying delta" << stageSuffix(stage));
    token_->setMessage("Patcher::DistrManager::applyDelta");
    unsigned pushed = 0;
    for (const auto& item : deltas_.entries())
    {
        if (static_cast<unsigned>(item.second->stage) != stage)
            continue;
        auto wrap = std::make_shared<DeltaEntryWrap>(*this, item.second);
        if (wrap->isRequired())
        {
            parallelizer_->push(wrap);
            ++pushed;
        }
    }
    if (pushed > 0)
        LOG_INFO(logger(), "Outdated items recoverable by delta: " << pushed << " from " << deltas_.entries().size());
    finishPass();
    LOG_INFO(logger(), "Delta processing completed" << stageSuffix(stage));
}

// Queues the packs decidePacks marked as whole. A pack without missing items never had its stage
// set there and keeps its initial value.
void DistrManager::applySolution(unsigned stage)
{
    LOG_INFO(logger(), "Applying package" << stageSuffix(stage));
    token_->setMessage("Patcher::DistrManager::applySolution");
    std::vector<PackContentPtr> whole;
    for (const auto& item : packs_)
    {
        if (item.second->whole && static_cast<unsigned>(item.second->stage) == stage)
            whole.push_back(item.second);
    }
    if (!whole.empty())
    {
        // The list holds packs of one stage only, so in effect the size decides. Starting with the
        // largest keeps a long job from being left to run alone at the end.
        std::stable_sort(whole.begin(), whole.end(), [](const PackContentPtr& a, const PackContentPtr& b) {
            return a->stage != b->stage ? a->stage < b->stage : a->totalSize > b->totalSize;
        });
        for (const PackContentPtr& pack : whole)
            parallelizer_->push(std::make_shared<PackContentWrap>(*this, *pack));
        finishPass();
    }
    LOG_INFO(logger(), "Package processing completed" << stageSuffix(stage));
}

// Last pass of a stage: queues each entry of files_ in that stage that is still required after the
// deltas and whole packs.
void DistrManager::applyPatch(unsigned stage)
{
    LOG_INFO(logger(), "Applying single entries" << stageSuffix(stage));
    token_->setMessage("Patcher::DistrManager::applyPatch");
    unsigned pushed = 0;
    for (const auto& item : files_.entries())
    {
        if (static_cast<unsigned>(item.second->stage) != stage)
            continue;
        // Tested before isRequired, so an entry without a source root stops the run even if its
        // file is already up to date.
        if (item.second->rootIndex == -1)
        {
            LOG_ERROR(logger(), "rootIndex is -1");
            throw InternalError("rootIndex is -1. INVESTIGATE!!!");
        }
        auto wrap = std::make_shared<EntryWrap>(*this, item.second);
        if (wrap->isRequired())
        {
            parallelizer_->push(wrap);
            ++pushed;
        }
    }
    LOG_INFO(logger(), "Single entries to be processed: " << pushed << " from " << files_.entries().size());
    finishPass();
    LOG_INFO(logger(), "Single entry processing completed" << stageSuffix(stage));
}

// Unpacks only the items decidePacks found missing, not the full content of the pack. Each is
// placed and recorded before the next one starts, so an interruption loses at most the item in
// progress.
void DistrManager::extractPack(PackContent& pack)
{
    LOG_INFO(logger(), "Extracting: " << pack.localPath);
    try
    {
        for (const ControlEntryPtr& entry : pack.items)
        {
            token_->checkpoint();
            LocalFilePtr file =
                extractFromLocalFile(pack.localPath, temporaryFolder_ + entry->sha1, *entry, entry->offset);
            const std::string destination = destinationOf(entry->path());
            file->placeAt(destination);
            // Recorded after placement, because the time must be that of the file at its
            // destination. resultSize is the unpacked size, which currentSha1 later compares with
            // the file on disk.
            cache_->addEntry(entry->key(), entry->sha1, entry->resultSize, fileModificationTime(destination));
        }
    }
    catch (const Interrupted&)
    {
        throw; // the pack stays pending for the next run
    }
    catch (...)
    {
        // A pack that failed must not stay: the next run's decidePacks would find the file and
        // choose it again.
        Utilities::tryDeleteFile(pack.localPath);
        throw;
    }
    Utilities::tryDeleteFile(pack.localPath);
}

// Produces one verified item from a byte range of a local file. item.size is the stored length at
// the given offset, and status 1 means that the range must be decompressed. The result stays at a
// temporary path; placing it and recording it are left to the caller.
LocalFilePtr DistrManager::extractFromLocalFile(const std::string& sourcePath, const std::string& targetBase,
                                                const ControlEntry& item, std::int64_t offset)
{
    token_->setMessage("Patcher::DistrManager::extractFromLocalFile");
    LocalFilePtr result;
    {
        Task* extractTask = task(TaskType::Extract);
        if (extractTask)
            extractTask->resume();
        TaskUpdater updater(extractTask, token_);
        updater.onItem(item.key(), item.size);
        if (item.status == 1)
        {
            result = std::make_shared<LocalFile>(targetBase + ".unzipped", true);
            ForwardEvent<HDDLockingObserver> counter(updater, true);
            // The observer is a local object, so the decompressor's pointer to it is withdrawn on
            // both the normal and the throwing way out. Otherwise it would dangle after this
            // block.
            decompressor_.setObserver(&counter);
            try
            {
                decompressor_.decompressRange(sourcePath, result->path(), offset, item.size);
            }
            catch (...)
            {
                decompressor_.setObserver(nullptr);
                throw;
            }
            decompressor_.setObserver(nullptr);
        }
        else
        {
            result = std::make_shared<LocalFile>(targetBase, true);
            ForwardEvent<HDDLockingObserver> counter(updater);
            copyFileRange(sourcePath, result->path(), offset, item.size, &counter);
        }
    }
    Task* checkTask = task(TaskType::SHA1);
    if (checkTask)
        checkTask->resume();
    TaskUpdater updater(checkTask, token_);
    updater.onItem(item.key(), item.size);
    ForwardEvent<HDDLockingObserver> counter(updater);
    std::string sha1;
    sha1OfFile(result->path(), sha1, &counter);
    // The published hash describes the unpacked content, so a bad range, a damaged pack and a
    // failed decompression all show up here, before the file can reach the destination.
    if (sha1 != item.sha1)
        throw SHA1CheckError("SHA1 verification failed for the file: " + item.key());
    return result;
}

// If no deleted list is published, readControlFile adds nothing to deleted_, and the loop has
// nothing to do.
void DistrManager::removeDeletedItems()
{
    readControlFile(deleted_, versionInfo_, ControlFileKind::deleted, versionInfo_.currentVersion());
    for (const ControlEntryPtr& entry : deleted_.deleted())
    {
        token_->checkpoint();
        removeDeletedItem(*entry);
    }
}

// Decides for one listed item whether its file may go. An item the environment supplies stays, and
// so does a recorded file whose content is not the one the list names or has changed since it was
// recorded.
void DistrManager::removeDeletedItem(const ControlEntry& entry)
{
    if (entry.status != 2)
        throw InternalError("Expecting deleted item describing object.");
    const std::string key = entry.key();
    for (const ControlEntryPtr& kept : environmentItems_)
    {
        // Without a hash in the list the path alone decides. With one, the environment's item is
        // protected only if it has that same content.
        if (kept->key() == key && (entry.sha1.empty() || kept->sha1 == entry.sha1))
            return;
    }
    const std::string path = destinationOf(entry.path());
    CacheEntry cached;
    if (cache_->find(key, cached))
    {
        // Only what this updater placed, unchanged since, is deleted: a file the user
        // changed is kept.
        if (!entry.sha1.empty() && cached.sha1 != entry.sha1)
            return;
        if (fileExists(path) && currentSha1(path, cached) != cached.sha1)
            return;
        // The record is dropped only after a successful delete, so a file that could not be
        // removed remains known to the cache.
        if (Utilities::tryDeleteFile(path, &copyPolicy_))
            cache_->remove(key);
        return;
    }
    Utilities::tryDeleteFile(path, &copyPolicy_);
}

// Deletes the files in the metadata folder that this run did not name. keepNames_ grows while
// version information, control files and the adapter are prepared, so calling this before prepare
// would remove files still in use.
void DistrManager::cleanupMetadata()
{
    LOG_INFO(logger(), "Cleaning up obsolete metadata files");
    DirectoryListing listing(metadataFolder_, false);
    for (const std::string& name : listing.files())
    {
        // A substring match, so files whose names merely contain the cache file's name are spared
        // as well.
        if (name.find(".qiv.cache.txt") != std::string::npos || keepNames_.count(name) != 0)
            continue;
        Utilities::tryDeleteFile(metadataFolder_ + name, &deletionPolicy_);
        // Done whether or not the delete succeeded. A file left behind is tried again by a later
        // cleanup, since the choice is made from the folder listing and not from the cache.
        cache_->remove(metadataFolderName_ + name);
    }
    LOG_INFO(logger(), "Metadata cleanup is completed");
}

} // namespace Patcher
