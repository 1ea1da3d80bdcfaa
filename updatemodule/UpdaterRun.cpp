// The start thread of a run: the file list, the choice of files and the checker.
#include "updatemodule/Updater.h"

#include "updatemodule/FileActions.h"
#include "updatemodule/ModuleText.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

namespace updatemodule {

namespace {

// Plain arrays: a run still going when the host exits reads them after the library's
// destructible statics have gone.
constexpr wchar_t kList[] = L"files.cqiv";
constexpr wchar_t kCompressedList[] = L"files.cqiv.zqiv";
// A package is fetched once its size is below 1.25 times what its changed members would cost
// singly: for 100 MB of members, a package of 120 MB is taken and one of 125 MB is not.
constexpr double kPackageWorth = 1.25;

// The game folder as the walk holds it for its user (none: the process's own), its missing
// folders made (a first install).
std::unique_ptr<GameFolder> openGameFolder(const std::wstring& destDir, std::int64_t user)
{
    // A negative user leaves the account unset, which stands for the process's own.
    Utilities::FolderUser walkUser;
    if (user >= 0)
        walkUser.account = platform::accountOf(static_cast<unsigned>(user));
    return std::make_unique<GameFolder>(holdGameFolder(destDir, walkUser), destDir);
}

// A file of zero length counts as missing, so an empty leftover is fetched again.
bool missingOrEmpty(const GameFolder& folder, const std::wstring& path)
{
    return !folder.isFile(path) || folder.fileSize(path) == 0;
}

// The folder's checksum cache, read on a thread of its own when one can be had.
std::future<std::unique_ptr<checksum_cache>> loadCacheAside(const GameFolder& folder, const std::atomic<bool>& running)
{
    // Both the folder and the flag are captured by reference, so they must outlive the returned
    // future.
    const auto load = [&folder, &running] { return std::make_unique<checksum_cache>(folder, true, &running); };
    try
    {
        return std::async(std::launch::async, load);
    }
    catch (const std::system_error&)
    {
        // A deferred load runs inside get(), on the thread that asks for it; if nobody asks, the
        // cache is not read at all.
        return std::async(std::launch::deferred, load);
    }
}

} // namespace

// Scales bytes read from a local file to the size the list gives, so that progress adds up to the
// listed size whatever lies on disk. With 300 listed and 100 local, each byte read counts as 3. A
// local size of 0 or 1 gives 0, which also avoids a division by zero; callers credit such files in
// another way.
double ratio(std::uint64_t listSize, std::uint64_t localSize)
{
    return localSize <= 1 ? 0 : static_cast<double>(listSize) / static_cast<double>(localSize);
}

// Runs a whole update on the calling thread: it loads the list, starts the downloader and the
// action performer, then does the checking itself. Both threads are joined before the checksums
// are saved, on the error paths too, because saving merges the performer's own cache into the
// shared one.
void updater::runStart()
{
    try
    {
        log_.line({"updater::start() begin"});
        // Reset before either thread starts: a value left from an earlier run would let the
        // downloader or the performer end at once.
        checkFinished_ = false;
        performerFinished_ = false;
        load_file_list();
        if (running_)
        {
            try
            {
                downloaderThread_ = std::thread([this] { downloader_thrd(); });
            }
            catch (const std::system_error&)
            {
                log_.line({"failed to start downloader() thread"});
                setErrorIfNone(error::threadNotStarted);
                // Clearing the flag skips the performer and the checker, while the joining and
                // saving below still take place.
                running_ = false;
            }
            if (running_)
            {
                try
                {
                    performerThread_ = std::thread([this] { action_performer_thrd(); });
                }
                catch (const std::system_error&)
                {
                    log_.line({"failed to start action_performer() thread"});
                    setErrorIfNone(error::threadNotStarted);
                    finish(false);
                }
            }
            if (running_)
                checker();
            wait_for_thrds_finish();
            saveChecksums();
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            // Without an error the counters are set to their full values, which removes rounding
            // and skipped credits. For a total of T, progressPercent() then gets 3T + T + 5T = 9T,
            // that is 9000 permille, and 9000 / 90 = 100.
            if (m_error == 0)
            {
                verifyCounter_ = m_totalFileSize;
                checkCounter_ = 3 * m_totalFileSize;
                applyCounter_ = m_totalFileSize;
            }
        }
    }
    catch (const std::exception& e)
    {
        log_.line({"std::exception in updater::start(), ", e.what(), ", GetLastError() = ", errno});
        setErrorIfNone(error::stdError);
        finish(false);
        wait_for_thrds_finish();
        saveChecksums();
    }
    catch (...)
    {
        log_.line({"unknown error in updater::start(), GetLastError() = ", errno});
        setErrorIfNone(error::unknownError);
        finish(false);
        wait_for_thrds_finish();
        saveChecksums();
    }
    // Dropping an asynchronous load waits for it: the folder it reads outlives it.
    cacheLoad_ = {};
    // Cleared after the threads are joined and the cache load is dropped, so nothing of this run
    // still uses its folder.
    running_ = false;
    runActive_ = false;
    log_.line({"updater::start() end, m_error = ", error()});
}

// Fetches one form of the list. Both sizes are passed as 0, so the transfer adds nothing to the
// progress, and no checksum is given because none is known yet. A full disk fails the run here;
// after most other faults the caller can still try the other form.
bool updater::fetchList(const std::wstring& name)
{
    int code = 0;
    if (download_file(name, code, connection_.rootPath() + L"/" + name, L"", 0, 0, true, false))
        return true;
    // The list itself finds no room: the run ends for lack of space, as for any file.
    if (code == error::diskFull && running_)
    {
        errno = ENOSPC;
        failRun(error::diskFull, destDir_ + L"\\" + name);
    }
    return false;
}

// Opens the game folder, fetches and reads the list, then picks the files. The folder has to be
// held first, since the leftovers, the checksum cache and the downloads are all reached through
// it.
void updater::load_file_list()
{
    resetCounters();
    folder_ = openGameFolder(destDir_, folderUser_.load());
    GameFolder& folder = *folder_;
    // Nothing can be done in a folder the walk refused: no try of the list is worth its pauses.
    if (!folder.isOpen())
    {
        log_.line({"the game folder is not held: ", destDir_, ", error ", folder.error()});
        errno = folder.error();
        failRun(error::fileNotOpened, destDir_);
        return;
    }
    // A run killed before its end left its temporary files and records: this run takes them.
    if (const std::size_t removed = folder.removeLeftovers())
        log_.line({"removed what earlier runs left: ", static_cast<std::uint64_t>(removed), " files"});
    cacheLoad_ = loadCacheAside(folder, running_);
    // A compressed list from an earlier run must not be taken for the one fetched now.
    folder.removeFile(kCompressedList);
    // Only an uninstall may work from the list already in the folder; the other update types need
    // a fresh one.
    const bool localList = updateType_ == uninstall && folder.isFile(kList);
    std::wstring loaded;
    // The order of the two forms depends on the root URL: with one, the compressed list is tried
    // first and the plain one second; without one, it is the other way round.
    if (hasRootURL_)
    {
        if (localList)
            loaded = kList;
        else if (fetchList(kCompressedList))
        {
            folder.removeFile(kList);
            loaded = kCompressedList;
        }
        else if (running_)
        {
            folder.removeFile(kList);
            if (fetchList(kList))
                loaded = kList;
        }
    }
    else if (!localList)
    {
        if (fetchList(kList))
            loaded = kList;
        else if (running_ && fetchList(kCompressedList))
            loaded = kCompressedList;
    }
    else
        loaded = kList;

    if (loaded.empty())
    {
        // A stopped run and an uninstall go on with the plain list's name, so their outcome comes
        // from read_file_list and not from updateFailed.
        if (!running_ || updateType_ == uninstall)
            loaded = kList;
        else
        {
            failRun(error::updateFailed, connection_.rootPath() + L"/" + kCompressedList);
            return;
        }
    }
    const int code = read_file_list(folder, loaded, list_, running_);
    if (code != 0)
    {
        log_.line({"failed to load files.cqiv: ", code});
        failRun(code, destDir_ + L"\\" + kCompressedList);
        return;
    }
    log_.line({"files.cqiv loaded, total ", static_cast<std::uint64_t>(list_.count()), " file descriptors"});
    folder.removeFile(kCompressedList);
    if (updateType_ == uninstall)
        folder.removeFile(kList);
    selectFiles();
}

// Sorts the list's entries into packages, partition members and files to check. It fills the queue
// the checker empties and adds up the total size that progress is measured against.
void updater::selectFiles()
{
    const GameFolder& folder = *folder_;
    statusOrder_.clear();
    for (auto& [path, descriptor] : list_.descriptors)
    {
        if (!running_)
            break;
        // Packages are not checked as files; decide_download_partitions may choose them later.
        if (descriptor.flags & flagPackage)
        {
            m_partitionFilesVector.push_back(&descriptor);
            continue;
        }
        // Noted before the tests below, so checkPartition also sees members that this run does not
        // select.
        if (descriptor.partition != 0)
            partitions_[descriptor.partition].push_back(&descriptor);
        if ((updateType_ == lightFullUpdate || updateType_ == lightMissingFiles)
            && !(descriptor.flags & flagLightClient))
        {
            log_.line({"file: ", path, " is not in light client"});
            continue;
        }
        // A full update takes a file unless it is marked flagSkipExisting and has content. Such a
        // file is still taken for flagAlways. Update types with no rule of their own take just the
        // missing or empty ones.
        bool taken = false;
        if ((updateType_ == fullUpdate || updateType_ == lightFullUpdate)
            && (!(descriptor.flags & flagSkipExisting) || missingOrEmpty(folder, path)))
            taken = true;
        else if (updateType_ == uninstall || updateType_ == downloadOnly || (descriptor.flags & flagAlways))
            taken = true;
        else
            taken = missingOrEmpty(folder, path);
        if (!taken)
            continue;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            m_totalFileSize += descriptor.fileSize;
        }
        checkQueue_.push(&descriptor);
        // Deletions go to the action queue without a look at the file, so their status is not
        // worth reading ahead.
        if (updateType_ != uninstall && !(descriptor.flags & flagDelete))
            statusOrder_.push_back(&descriptor);
    }
    // decide_download_partitions looks for package n at index n - 1, which needs this order.
    std::stable_sort(m_partitionFilesVector.begin(), m_partitionFilesVector.end(),
                     [](const FileDescriptor* a, const FileDescriptor* b) { return a->partition < b->partition; });
}

// Takes the selected files one by one and sends each to the action queue, the download queue or
// the deferred list. It runs on the start thread while the other two threads already work on what
// it has queued.
void updater::checker()
{
    log_.line({"start checker() thread"});
    StatusPrefetch prefetch(*folder_, std::move(statusOrder_), running_);
    // A moved-from vector may hold anything; clearing it makes it empty for certain.
    statusOrder_.clear();
    // get() waits for the load and rethrows what it threw, which ends up in runStart's handlers.
    cache_ = cacheLoad_.valid() ? cacheLoad_.get() : std::make_unique<checksum_cache>(*folder_, true, &running_);
    // The weight w divides the check progress, 3 units for each listed byte. An up-to-date file
    // gets w for the hash and 3 - w at once. A downloaded file gets w here and 1.5 - 0.5w twice in
    // the performer: with w = 0.5 that is 0.5 + 1.25 + 1.25 = 3.
    checksumWeight_ = cache_->number() / 100.0;
    std::vector<FileDescriptor*> deferred;
    GameFolder::StatusCursor cursor;
    while (running_ && !checkQueue_.empty())
    {
        waitWhilePaused();
        FileDescriptor* descriptor = checkQueue_.pop();
        if (!descriptor || !running_)
            continue;
        const std::wstring& path = descriptor->path;
        // A path that is empty or ends in a separator names no file, so the whole run fails.
        if (path.empty() || path.back() == L'/' || path.back() == L'\\')
        {
            failRun(error::invalidFilePath, path);
            log_.line({"invalid filePath in files.cqiv: ", path});
            return;
        }
        // Set before the descriptor is queued, since performOne decides by this flag.
        if (updateType_ == uninstall)
            descriptor->flags |= flagDelete;
        if (descriptor->flags & flagDelete)
        {
            actionQueue_.push(descriptor);
            continue;
        }
        // Before it is handed on, since the action performer may write it at once; checkFile
        // lets go of a file it finds up to date.
        awaitCopy(*descriptor);
        checkFile(*descriptor, deferred, cursor, prefetch);
    }
    // Must come before checkFinished_ is set: the performer may end as soon as the flag is up and
    // the download queue is idle, and the deferred files would then be left behind.
    decide_download_partitions(deferred);
    checkFinished_ = true;
    // The null entry makes the performer go round its loop once more and ask performerMayEnd()
    // again.
    actionQueue_.push(nullptr);
    std::lock_guard<std::mutex> lock(stateMutex_);
    log_.line({"ended checker() thread, m_totalFileSize = ", m_totalFileSize, ", m_totalZipped = ", m_totalZipped,
               ", totalFileDownloadedSize = ", processedSize(),
               ",  m_totalZippedDownloaded = ", m_totalZippedDownloaded});
}

// Decides what one file needs, cheapest answer first: nothing if its checksum matches, then a
// .zqiv or .pqiv already on disk, then a download. A file that is ready to apply goes to the
// action queue, the others to the download queue or the deferred list.
void updater::checkFile(FileDescriptor& descriptor, std::vector<FileDescriptor*>& deferred,
                        GameFolder::StatusCursor& cursor, StatusPrefetch& prefetch)
{
    const GameFolder& folder = *folder_;
    const std::wstring& path = descriptor.path;
    const double w = checksumWeight_;
    const checksum_cache::Credit credit = [this](std::uint64_t amount) { addCheck(static_cast<double>(amount)); };
    const std::uint64_t size = descriptor.fileSize;

    struct stat info;
    bool present = false;
    if (!prefetch.take(descriptor, present, info))
        present = folder.status(path, info, cursor);
    // A folder or another non-regular entry under the name is treated like a missing file.
    if (!present || !S_ISREG(info.st_mode))
    {
        const std::wstring zqiv = path + L".zqiv";
        const std::uint64_t zqivSize =
            folder.status(zqiv, info, cursor) && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
        if (zqivSize > 1)
        {
            // Hashing the whole .zqiv adds w times the listed size. With 400 listed, 100 on disk
            // and w = 0.5, x is 2 and the 100 bytes add 200.
            const double x = w * ratio(size, zqivSize);
            const HashProgress progress = [&](std::uint64_t bytes) { addCheck(static_cast<double>(bytes) * x); };
            const bool differs =
                !equalNoCase(utf8ToWide(file_md5(folder, zqiv, progress, running_)), descriptor.zipChecksum.wide());
            if (!differs)
            {
                log_.line({path, " downloaded in background"});
                descriptor.useZqiv = true;
                // Apply progress normally comes from the transfer; with the download already here
                // it is credited in one go.
                addApply(static_cast<double>(size));
                actionQueue_.push(&descriptor);
                return;
            }
        }
        else
            addCheck(static_cast<double>(size) * w);
        queueChanged(descriptor, deferred, " not exists, zqiv will be downloaded");
        return;
    }

    std::wstring local;
    bool fromCache = false;
    // lookup returns true when the checksums differ, and leaves the checksum of the local file in
    // local, which later selects the patch.
    const bool differs =
        cache_->lookup(descriptor.checksum.wide(), local, path, credit,
                       w * ratio(size, static_cast<std::uint64_t>(info.st_size)), running_, fromCache, &info);
    // A stopped lookup proves nothing about the file, so nothing is queued or credited.
    if (!running_)
        return;
    if (!differs)
    {
        log_.line({path, " = ", size, " bytes, is up-to-date, ", fromCache ? "md5 from cache" : "md5 calculated"});
        copyInPlace(descriptor);
        addApply(static_cast<double>(size));
        addCheck((3 - w) * static_cast<double>(size));
        addVerify(static_cast<double>(size));
        return;
    }
    log_.line(
        {path, " = ", local, ", != ", descriptor.checksum.wide(), fromCache ? ", md5 from cache" : ", md5 calculated"});
    // Named only here: a file found up to date needs neither.
    const std::wstring zqiv = path + L".zqiv";
    const std::wstring pqiv = path + L".pqiv";
    // The lookup has already used up this file's share of check progress, so hashing the side
    // files adds none.
    const HashProgress none;
    if (folder.isFile(zqiv)
        && equalNoCase(utf8ToWide(file_md5(folder, zqiv, none, running_)), descriptor.zipChecksum.wide()))
    {
        log_.line({zqiv, " downloaded in background"});
        descriptor.useZqiv = true;
        addApply(static_cast<double>(size));
        actionQueue_.push(&descriptor);
        return;
    }
    const bool patchable = has_pqiv(nullptr, descriptor, local);
    if (patchable && folder.isFile(pqiv))
    {
        descriptor.selectedPatch = &descriptor.patches.at(local);
        if (equalNoCase(utf8ToWide(file_md5(folder, pqiv, none, running_)), descriptor.selectedPatch->checksum))
        {
            log_.line({pqiv, " downloaded in background"});
            descriptor.useZqiv = false;
            addApply(static_cast<double>(size));
            actionQueue_.push(&descriptor);
            return;
        }
    }
    // Asked before the patch, since an uncompressed file is fetched whole under all circumstances.
    if (descriptor.flags & flagUncompressed)
    {
        log_.line({path, " changed, original will be downloaded"});
        addZipped(static_cast<std::int64_t>(size));
        downloadQueue_.push(&descriptor);
        return;
    }
    if (patchable)
    {
        // Patches are keyed by the checksum of the file they start from; at() would throw for an
        // unknown one, which patchable rules out.
        descriptor.selectedPatch = &descriptor.patches.at(local);
        log_.line({path, " changed, patch will be downloaded"});
        descriptor.useZqiv = false;
        addZipped(static_cast<std::int64_t>(descriptor.selectedPatch->size));
        downloadQueue_.push(&descriptor);
        return;
    }
    std::wstring patches;
    has_pqiv(&patches, descriptor, local);
    // The temporary string lives until the call returns, and queueChanged uses the reason only
    // during the call.
    queueChanged(descriptor, deferred,
                 (", pqivInfo" + wideToUtf8(patches) + ", changed, zqiv will be downloaded").c_str());
}

// Sends a file to download now or holds it back for the package decision. It goes at once if it
// has no partition, if the downloader would otherwise run dry, or if its partition was the last
// one sent. Say a file of partition 4 finds the queue empty: it is sent, more files of 4 follow
// directly, and one of partition 5 is deferred while the queue is not empty.
void updater::queueChanged(FileDescriptor& descriptor, std::vector<FileDescriptor*>& deferred, const char* reason)
{
    if (descriptor.partition == 0 || downloadQueue_.empty() || descriptor.partition == lastSentPartition_)
    {
        log_.line({descriptor.path, reason});
        descriptor.useZqiv = true;
        addZipped(static_cast<std::int64_t>(descriptor.zipSize));
        downloadQueue_.push(&descriptor);
        lastSentPartition_ = descriptor.partition;
        return;
    }
    deferred.push_back(&descriptor);
}

// Compares, for each partition with deferred files, the cost of its package with that of the
// single downloads, and queues the cheaper choice as weighted by kPackageWorth.
void updater::decide_download_partitions(std::vector<FileDescriptor*>& deferred)
{
    log_.line({"decide_download_partitions start"});
    struct Totals
    {
        std::uint64_t size = 0;
        std::uint64_t download = 0;
        std::vector<FileDescriptor*> members;
    };
    std::map<std::uint32_t, Totals> byPartition;
    for (FileDescriptor* descriptor : deferred)
    {
        if (!running_)
            break;
        log_.line({"file: '", descriptor->path, "' is in partition ", descriptor->partition});
        Totals& totals = byPartition[descriptor->partition];
        totals.size += descriptor->fileSize;
        totals.download += downloadSizeOf(*descriptor);
        totals.members.push_back(descriptor);
    }
    work_queue queued;
    for (auto& [number, totals] : byPartition)
    {
        // The partition is compared as well as the index because numbers may have gaps: with
        // packages 2 and 3, number 2 finds package 3 at index 1 and its files are fetched singly.
        FileDescriptor* package =
            number >= 1 && number <= m_partitionFilesVector.size() ? m_partitionFilesVector[number - 1] : nullptr;
        if (package && package->partition == number
            && kPackageWorth * static_cast<double>(totals.download) > static_cast<double>(package->zipSize))
        {
            package->useZqiv = true;
            addZipped(static_cast<std::int64_t>(package->zipSize));
            log_.line({"partiotion: ", package->path, " with size ", package->zipSize,
                       " will be downloaded instead of ", totals.download, " bytes"});
            // Stored before splice hands the package over, because the performer takes this list
            // when the package has been applied or has failed.
            packageMembers_[package] = totals.members;
            queued.push(package);
            continue;
        }
        const std::int64_t element = package ? static_cast<std::int64_t>(package->partition) : -1;
        log_.line({"partitionNumber = ", number,
                   ", m_partitionFilesVector.size() = ", static_cast<std::uint64_t>(m_partitionFilesVector.size()),
                   ", m_partitionFilesVector[partitionNumber-1]->m_partitionNumber = ", element});
        for (FileDescriptor* member : totals.members)
        {
            addZipped(static_cast<std::int64_t>(downloadSizeOf(*member)));
            log_.line({member->useZqiv ? "zqiv: " : "pqiv: ", member->path, " will be downloaded"});
            queued.push(member);
        }
    }
    // Handed over in one step, after all partitions are decided.
    downloadQueue_.splice(queued);
    log_.line({"decide_download_partitions ended"});
}

void updater::wait_for_thrds_finish()
{
    log_.line({"waiting for threads to end"});
    // A thread that was not started is not joinable, so this can be called on each path out of
    // runStart, and more than once.
    for (std::thread* thread : {&downloaderThread_, &performerThread_})
        if (thread->joinable())
            thread->join();
    log_.line({"all threads ended"});
}

} // namespace updatemodule
