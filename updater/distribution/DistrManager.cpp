/*
 * Claims one game folder for a run, fetches files for it and clears up at the end. The constructor
 * first opens the folder, locks its metadata folder and drops links, and then builds the cache and
 * the pending-packs list on that ground. download and downloadFile turn a source into a target
 * file, over HTTP or by a local copy, and report to the Download task if createTask has made one.
 * The small lookups serve the same run from the file, delta and pack tables. The destructor
 * depends on the order of its steps, because the pending list lives in the temporary folder it
 * deletes.
 */
#include "updater/distribution/DistrManager.h"

#include "common/FileOperations.h"
#include "common/InterruptionToken.h"
#include "common/Log.h"
#include "common/UpdaterError.h"
#include "common/UpdaterFolders.h"
#include "common/UrlOrPath.h"
#include "platform/OwnFolder.h"
#include "platform/Paths.h"
#include "updater/app/Task.h"
#include "updater/app/TaskUpdater.h"
#include "updater/app/TaskWeights.h"
#include "updater/app/TotalProgress.h"
#include "updater/distribution/DownloadHelpers.h"
#include "updater/distribution/HDDObserver.h"
#include "updater/distribution/ItemNames.h"
#include "updater/distribution/RootStorage.h"
#include "updater/distribution/SourceNames.h"
#include "updater/distribution/StreamCopy.h"
#include "updater/distribution/UpdateParallelizer.h"

#include <Poco/File.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace Patcher {

namespace {

const char* const kMetadataFolder = kMetadataFolderName;
const char* const kTemporaryFolder = kTemporaryFolderName;
const char* const kCacheFileName = ".qiv.cache.txt";
const char* const kPendingPacksFile = ".qiv.pending.packs.txt";

// Adds the bytes, then pauses the task if it is running; a null task is accepted. Poco and
// standard exceptions end in the log because callers also use this inside a catch block, where a
// new exception would replace the one they are about to rethrow.
void pauseRunningTask(Task* task, std::int64_t bytes)
{
    if (!task)
        return;
    try
    {
        if (bytes > 0)
            task->update(bytes);
        if (task->status() == TaskStatus::Running)
            task->pause();
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(Poco::Logger::root(), e.displayText());
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(Poco::Logger::root(), e.what());
    }
}

std::int64_t hostFileSize(const std::string& path)
{
    return static_cast<std::int64_t>(Poco::File(platform::hostPath(path)).getSize());
}

// A failed system call on our folders, with the call's error (read before anything else runs).
[[noreturn]] void throwSystemError(const std::string& what)
{
    const int error = errno;
    throw UpdaterError(what + ": " + std::strerror(error), error);
}

} // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// Both folder paths are built from destinationFolder_, so it must stay declared before them.
DistrManager::DistrManager(const std::string& source, const std::string& destination, TotalProgress* progress)
    : LogSource("DistrMngr")
    , destinationFolder_(Utilities::toDirectoryUrlOrPath(destination))
    , source_(Utilities::toDirectoryUrlOrPath(source))
    , metadataFolderName_(std::string(kMetadataFolder) + "\\")
    , temporaryFolder_(
          Utilities::toDirectoryUrlOrPath(Utilities::joinCheckedPath(destinationFolder_, kTemporaryFolder)))
    , metadataFolder_(Utilities::toDirectoryUrlOrPath(Utilities::joinCheckedPath(destinationFolder_, kMetadataFolder)))
    , progress_(progress)
{
    // Comes before the cache and the pending list are built, so a busy folder ends the
    // construction early. The destructor does not run after a throw here, so the temporary folder
    // of the updater that holds the lock is left alone.
    claimFolders();
    makeHidden(metadataFolder_);
    if (progress_)
        updatePeriod_ = progress_->updatePeriod();
    // The cache gets a name relative to the destination, with the metadata folder in front, while
    // the pending list gets its full path.
    cache_ = std::make_unique<Cache>(destinationFolder_, metadataFolderName_ + kCacheFileName);
    pendingPacks_ = std::make_unique<PendingPacks>(temporaryFolder_ + kPendingPacksFile);
    deletionPolicy_ = Utilities::defaultRetryPolicyWithLogger(&logger());
    deletionPolicy_.quiet = false;
    copyPolicy_ = Utilities::defaultRetryPolicyWithLogger(&logger());
    keepNames_.insert(InstalledVersion::fileName);
    keepNames_.insert(kCacheFileName);
    keepNames_.insert(kUpdaterLockFileName);
}

void DistrManager::claimFolders()
{
    Utilities::createFolder(destinationFolder_);
    // The calls that make, lock and clean our folders start from this descriptor instead of
    // resolving the path again, so they stay in the folder opened here even if its name comes to
    // point elsewhere.
    gameFolder_.reset(::open(platform::hostPath(destinationFolder_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (gameFolder_.get() < 0)
        throwSystemError("Failed to open the folder '" + destinationFolder_ + "'");
    bool replaced = false;
    metadataDescriptor_.reset(platform::openOwnFolder(gameFolder_.get(), kMetadataFolder, 0755, &replaced));
    if (metadataDescriptor_.get() < 0)
        throwSystemError("Failed to make the folder '" + metadataFolder_ + "'");
    // Whoever holds the lock owns the folder's metadata: nothing below is touched without it.
    lock_.reset(platform::tryLockBelow(metadataDescriptor_.get(), kUpdaterLockFileName));
    // ELOOP means that a link sits at the lock's name. unlinkat removes the link itself, never its
    // target, and the lock is tried once more; if that fails too, the check below reports it.
    if (lock_.get() < 0 && errno == ELOOP && ::unlinkat(metadataDescriptor_.get(), kUpdaterLockFileName, 0) == 0)
    {
        LOG_WARNING(logger(), "Removed a link in place of the lock file in '" << metadataFolder_ << "'");
        lock_.reset(platform::tryLockBelow(metadataDescriptor_.get(), kUpdaterLockFileName));
    }
    if (lock_.get() < 0)
    {
        // Either code means that the lock is held elsewhere. It gets its own exception type so
        // that a caller can tell a busy folder from a real failure.
        if (errno == EWOULDBLOCK || errno == EAGAIN)
            throw FolderBusy("Another updater works in the folder '" + destinationFolder_ + "'");
        throwSystemError("Failed to lock the folder '" + metadataFolder_ + "'");
    }
    if (replaced)
        LOG_WARNING(logger(), "Replaced what was not a folder by the folder '" << metadataFolder_ << "'");
    dropLinksBelow(metadataDescriptor_.get(), metadataFolder_);
    // The temporary folder is only cleaned here, not created. A plain file or a link in its place
    // goes, a real folder keeps its contents apart from links, and if none can be opened the sweep
    // is skipped.
    const int removed = platform::removeUnlessFolder(gameFolder_.get(), kTemporaryFolder);
    if (removed < 0)
        throwSystemError("Failed to remove '" + temporaryFolder_ + "'");
    if (removed > 0)
        LOG_WARNING(logger(), "Removed what was not a folder at '" << temporaryFolder_ << "'");
    platform::Descriptor temporary(platform::openFolderBelow(gameFolder_.get(), kTemporaryFolder));
    if (temporary.get() >= 0)
        dropLinksBelow(temporary.get(), temporaryFolder_);
}

// Creates the temporary folder if needed, where claimFolders only cleans one that exists. Links
// are swept again because the folder may hold files from an earlier run.
void DistrManager::claimTemporaryFolder()
{
    bool replaced = false;
    platform::Descriptor temporary(platform::openOwnFolder(gameFolder_.get(), kTemporaryFolder, 0755, &replaced));
    if (temporary.get() < 0)
        throwSystemError("Failed to make the folder '" + temporaryFolder_ + "'");
    if (replaced)
        LOG_WARNING(logger(), "Replaced what was not a folder by the folder '" << temporaryFolder_ << "'");
    dropLinksBelow(temporary.get(), temporaryFolder_);
}

// A negative result is a failure and throws, zero stays silent, and a positive count is logged.
void DistrManager::dropLinksBelow(int folder, const std::string& path)
{
    const int removed = platform::removeLinksBelow(folder);
    if (removed < 0)
        throwSystemError("Failed to clear links from '" + path + "'");
    if (removed > 0)
        LOG_WARNING(logger(), "Removed " << removed << " symbolic link(s) from '" << path << "'");
}

DistrManager::~DistrManager()
{
    // The parallelizer goes first, while the members it may use through this manager still exist.
    parallelizer_.reset();
    downloaderScope_.reset();
    pendingPacks_.reset();
    // The folder stays when no run has set a token, and after an interruption, so that its packs
    // can be reused. The token is read here, so it must outlive the manager. lock_ is declared
    // first and therefore released last, which keeps the folder locked during this deletion.
    if (token_ && !token_->isInterrupted())
        Utilities::tryDeleteFolder(temporaryFolder_, &deletionPolicy_);
    if (progress_)
        progress_->stop();
    stageChannel_.reset();
}

// An empty adapter path stands for a distribution without an adapter: a factory is then given no
// progress object, and without a factory a plain StageRange serves.
std::unique_ptr<StageChannel> DistrManager::makeStageChannel(const std::string& adapterPath)
{
    if (stageChannelFactory_)
        return stageChannelFactory_(adapterPath.empty() ? nullptr : progress_, adapterPath);
    if (!adapterPath.empty())
        throw InternalError("No adapter runner for a multi-staged distribution");
    return std::make_unique<StageRange>();
}

void DistrManager::download(const std::string& source, const std::string& target)
{
    if (!secureDownload_)
        LOG_TRACE(logger(), "Downloading: '" << source << "'");
    Task* downloadTask = task(TaskType::Download);
    std::int64_t bytes = 0;
    try
    {
        if (!Utilities::isHttpUrl(source))
        {
            // Read before the target is deleted, so a missing source throws while the old target
            // is still in place.
            const std::int64_t size = hostFileSize(source);
            if (downloadTask)
            {
                downloadTask->resume();
                downloadTask->setItem(source, size);
            }
            Utilities::tryDeleteFile(target, &copyPolicy_);
            copyFile(source, target);
            // copyFile reports no progress, so the whole size is added at the end: a local file of
            // 5000 bytes gives one update of 5000. The HTTP branch hands the task to downloadWhole
            // and leaves this at 0, which avoids counting bytes twice.
            bytes = size;
        }
        else
        {
            if (downloadTask)
            {
                downloadTask->resume();
                downloadTask->setItem(source, 0);
            }
            bool done = false;
            const std::string secure = secureUrl(source);
            // The https attempt is skipped when the address would not change, as for a source that
            // is already https. Its failure is only logged and leaves done false, so the given
            // address is tried next; a failure of that second attempt reaches the caller.
            if (settings_.allowHttps() && secureDownload_ && secure != source && !isOnThisMachine(source))
            {
                LOG_TRACE(logger(), "Downloading: '" << secure << "'");
                try
                {
                    downloadWhole(secure, target, downloadTask);
                    done = true;
                }
                catch (const Poco::Exception& e)
                {
                    LOG_WARNING(logger(), e.displayText());
                }
                catch (...)
                {
                    LOG_WARNING(logger(), "Failed to securely download: " << secure);
                }
            }
            if (!done)
                downloadWhole(source, target, downloadTask);
        }
    }
    catch (...)
    {
        pauseRunningTask(downloadTask, 0);
        throw;
    }
    pauseRunningTask(downloadTask, bytes);
}

void DistrManager::downloadFile(const std::string& filesRoot, const ControlEntryPtr& item, const std::string& target)
{
    const std::string source = onRoot(filesRoot, item->container);
    LOG_TRACE(logger(), "Downloading: '" << source << " {" << item->key() << "}'  [" << item->offset << ", "
                                         << item->size << "]");
    Task* downloadTask = task(TaskType::Download);
    // An empty range has no valid HTTP form (offset 100 with size 0 would ask for bytes 100 to
    // 99), so the empty target is written without opening the source or resuming the task.
    if (item->size == 0)
    {
        Utilities::writeFile(target, std::string());
        return;
    }
    if (Utilities::isHttpUrl(filesRoot))
    {
        if (downloadTask)
        {
            downloadTask->resume();
            downloadTask->setItem(item->key(), item->size);
        }
        try
        {
            downloadRange(source, target, item->offset, item->size, downloadTask);
        }
        catch (...)
        {
            pauseRunningTask(downloadTask, 0);
            throw;
        }
        pauseRunningTask(downloadTask, 0);
        return;
    }
    if (token_)
        token_->setMessage("Patcher::DistrManager::downloadFile");
    if (downloadTask)
        downloadTask->resume();
    // A local copy reports through a chain: copyFileRange gets counter, counter is built on
    // updater, and updater has the task and the token.
    TaskUpdater updater(downloadTask, token_);
    updater.onItem(item->key(), item->size);
    ForwardEvent<HDDObserver> counter(updater);
    copyFileRange(source, target, item->offset, item->size, &counter);
}

// Each type has one slot, indexed by its enum value; at() throws for a value beyond the array. The
// manager owns the task, and progress_ is given a reference to it, so the destructor stops
// progress_ before the tasks are destroyed.
Task* DistrManager::createTask(TaskType type)
{
    std::unique_ptr<Task>& slot = tasks_.at(static_cast<std::size_t>(type));
    if (slot)
        throw InternalError("Task '" + taskTypeName(type) + "' is already created");
    TaskWeights* weights = TaskWeights::exists() ? &TaskWeights::instance() : nullptr;
    slot = std::make_unique<Task>(weights, type, static_cast<std::int32_t>(updatePeriod_));
    if (progress_)
        progress_->addTask(*slot);
    return slot.get();
}

// Gives null for a type that was never created, so callers must check the result.
Task* DistrManager::task(TaskType type) const
{
    return tasks_.at(static_cast<std::size_t>(type)).get();
}

// Counts a pack only if it is marked whole and its local file is on the pending list: with whole
// packs of 700 and 300 bytes, of which only the first is listed, the result is 700.
std::int64_t DistrManager::pendingPacksSize() const
{
    std::int64_t size = 0;
    for (const auto& pack : packs_)
    {
        if (pack.second->whole && pendingPacks_->contains(pack.second->localPath))
            size += pack.second->totalSize;
    }
    return size;
}

// The root index keeps containers of the same name under different roots apart: root 2 and
// "data.bin" give "{2}data.bin".
std::string DistrManager::packName(const ControlEntry& item)
{
    return "{" + std::to_string(item.rootIndex) + "}" + item.container;
}

std::string DistrManager::destinationOf(const std::string& itemPath) const
{
    return joinInsideFolder(destinationFolder_, itemPath);
}

ControlEntryPtr DistrManager::fileEntry(int pathIndex) const
{
    const auto found = files_.entries().find(pathIndex);
    return found == files_.entries().end() ? ControlEntryPtr() : found->second;
}

// A delta counts only if it was made from exactly the content the caller has, so the SHA-1 of its
// base must match; a null entry counts as no delta.
bool DistrManager::hasDelta(int pathIndex, const std::string& sha1) const
{
    const auto found = deltas_.entries().find(pathIndex);
    return found != deltas_.entries().end() && found->second && found->second->baseSha1 == sha1;
}

// uninstall passes this object to the cache's removeAllFiles, and each reported entry moves the
// Uninstall task on by the entry's size. Without that task the call does nothing.
void DistrManager::onCacheEntry(const CacheEntry& entry)
{
    if (Task* uninstallTask = task(TaskType::Uninstall))
    {
        uninstallTask->setItem(entry.path, entry.size);
        uninstallTask->update(entry.size);
    }
}

} // namespace Patcher
