// The downloader and action performer threads of a run.
#include "updatemodule/Updater.h"

#include "updatemodule/DownloadRecord.h"
#include "updatemodule/FileActions.h"
#include "updatemodule/FileSteps.h"
#include "updatemodule/ModuleSettings.h"
#include "updatemodule/ModuleText.h"

#include <cerrno>
#include <chrono>
#include <exception>

namespace updatemodule {

namespace {

constexpr std::uint64_t kWatchedDecodeSize = 1000000000;
// Downloads with a retry count of 0 to 14 send the checksum with the request; from 15 on it is
// left out.
constexpr int kPlainHashRetries = 14;

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Credits the growth of a file being written (an open one) to a counter, once a second, while
// a long decode runs beside it.
class GrowthWatch
{
public:
    using Credit = std::function<void(std::int64_t change)>;

    // The file descriptor stays the caller's and must remain open until stop() has returned. The
    // credit function is called on the watching thread.
    GrowthWatch(int file, Credit credit) : file_(file), credit_(std::move(credit)), thread_([this] { run(); }) {}
    // Joins the thread when a decode throws too; destroying a joinable std::thread would end the
    // process.
    ~GrowthWatch() { stop(); }
    GrowthWatch(const GrowthWatch&) = delete;
    GrowthWatch& operator=(const GrowthWatch&) = delete;

    void stop()
    {
        {
            // The flag changes under the mutex, so the change cannot fall between the watcher's
            // test and its going to sleep, where the wake-up would be lost. A second call finds
            // the thread already joined and does nothing more.
            std::lock_guard<std::mutex> lock(mutex_);
            active_ = false;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    // True once a size above zero has been credited. A decode that ends within the first second
    // leaves it false, and performOne then credits the whole file itself.
    bool credited() const { return credited_ > 0; }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for returns the predicate: false after a second without a stop, which runs the
        // body, and true after stop(), which ends the loop.
        while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return !active_; }))
        {
            struct stat info;
            // The change may be negative: sizes of 300 and then 250 give +300 and -50. A failed
            // fstat counts as 0 and so takes back what was credited.
            const std::int64_t size = ::fstat(file_, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
            if (size != credited_)
                credit_(size - credited_);
            credited_ = size;
        }
    }

    int file_;
    Credit credit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool active_ = true;
    // Atomic because credited() reads it without the mutex.
    std::atomic<std::int64_t> credited_{0};
    // Declared last on purpose: members are built in this order, and run() uses the others as soon
    // as the thread starts.
    std::thread thread_;
};

} // namespace

// Fetches one file into the game folder and returns true only if the transfer succeeded and the
// run still goes on. When the run was already stopped, error keeps the caller's value. A failed
// transfer is recorded here, but whether to retry or to fail the run is left to the caller.
bool updater::download_file(const std::wstring& target, int& error, const std::wstring& serverName,
                            const std::wstring& hashText, std::uint64_t expectedSize, std::uint64_t fileSize,
                            bool firstAttempt, bool readOnlyCheck)
{
    log_.line(
        {"updater::download_file(", serverName, ", ", target, ", ", hashText, ", ", expectedSize, ", ", fileSize, ")"});
    if (!running_)
        return false;
    // A file root may not write there (a link on the way, a folder or file not the user's)
    // ends the run: downloading it again would change nothing.
    int refused = folder_->createParentFolders(target);
    if (refused == 0)
        refused = folder_->mayWrite(target);
    if (refused != 0)
    {
        log_.line({"cannot write file: ", target, ", errno = ", refused, ", failing the updater..."});
        errno = refused;
        error = error::fileNotOpened;
        failRun(error::fileNotOpened, destDir_ + L"\\" + target);
        return false;
    }
    // Raised during the transfer, since performerMayEnd() asks for it.
    downloading_ = true;
    ReceiveProgress progress;
    // The lists come with a size of 0; they get no progress function, which also avoids the
    // division by zero.
    if (expectedSize != 0)
    {
        // Each byte received counts for its share of the finished file: with 400 listed and a
        // download of 100, a byte adds 4 and the whole transfer 400.
        const double share = static_cast<double>(fileSize) / static_cast<double>(expectedSize);
        progress = [this, share](std::uint64_t bytes) {
            addApply(static_cast<double>(bytes) * share);
            addZippedDownloaded(bytes);
        };
    }
    std::string texts;
    std::uint64_t bytes = 0;
    const auto started = std::chrono::steady_clock::now();
    const int result =
        download_with_resume(hashText.empty() ? std::string() : "?hash=" + wideToUtf8(hashText), bytes, connection_,
                             serverName, *folder_, target, expectedSize, progress, texts, firstAttempt, readOnlyCheck);
    downloading_ = false;
    if (result != 0)
    {
        record(result, destDir_ + L"\\" + target, false);
        error = result;
    }
    // At least one millisecond, so that the speed below is not divided by zero.
    const double elapsed = static_cast<double>(std::max<std::int64_t>(millisecondsSince(started), 1));
    log_.line({"downloaded: ", target, ", err = ", result, ", errors = ", texts, ", gets ", bytes,
               " bytes, avarage speed: ", static_cast<double>(bytes) / (elapsed * 1000 / 1024),
               " kb/sec, current speed: ", static_cast<double>(connection_.speed()), " kb/sec, total currentSpeed = ",
               static_cast<double>(ModuleSettings::instance().currentTotalSpeed()), " kb/sec"});
    // A transfer that completes after the run was stopped counts as not fetched.
    return result == 0 && running_;
}

// Takes descriptors from the download queue until the run stops or the performer has finished. No
// exception may leave the thread function, as that would end the process; it becomes an error of
// the run instead.
void updater::downloader_thrd()
{
    log_.line({"start downloader() thread"});
    try
    {
        while (running_ && !performerFinished_)
        {
            FileDescriptor* descriptor = downloadQueue_.take();
            // A null entry only wakes the thread, so that the loop's condition is tested again.
            if (!descriptor)
                continue;
            // The descriptor counts as in flight until it is queued on or dropped.
            struct Release
            {
                updater& self;
                ~Release()
                {
                    // Released before idle() is asked, as this descriptor would otherwise keep the
                    // queue busy. If nothing is left, the null entry makes the performer test
                    // whether it may end. As a destructor this also runs when downloadOne throws.
                    self.downloadQueue_.release();
                    if (self.downloadQueue_.idle())
                        self.actionQueue_.push(nullptr);
                }
            } release{*this};
            downloadOne(*descriptor);
        }
    }
    catch (const std::exception& e)
    {
        log_.line({"std::exception in downloader_thrd(), ", e.what()});
        setErrorIfNone(error::stdError);
        finish(false);
    }
    catch (...)
    {
        log_.line({"unknown error in downloader_thrd(), GetLastError() = ", errno});
        setErrorIfNone(error::unknownError);
        finish(false);
    }
    log_.line({"ended downloader() thread"});
}

void updater::downloadOne(FileDescriptor& descriptor)
{
    if (paused_)
    {
        log_.line({"downloader paused, waiting for resume"});
        waitWhilePaused();
        log_.line({"downloader waked up after resume"});
    }
    if (!running_)
        return;
    const GameFolder& folder = *folder_;
    const std::wstring& path = descriptor.path;
    const bool whole = (descriptor.flags & flagUncompressed) != 0;
    // Without a selected patch the .zqiv is the fallback, so the expressions below reach
    // selectedPatch only when it is set.
    const bool zqiv = descriptor.useZqiv || !descriptor.selectedPatch;
    const std::wstring suffix = whole ? L"" : zqiv ? L".zqiv" : descriptor.selectedPatch->suffix;
    // A whole file too comes under a work name: it takes its own once checked.
    const std::wstring target = whole ? path + L".tqiv" : zqiv ? path + L".zqiv" : path + L".pqiv";
    const std::uint64_t expected = whole  ? descriptor.fileSize
                                   : zqiv ? descriptor.zipSize
                                          : descriptor.selectedPatch->size;
    std::wstring hash;
    if (descriptor.retryCount <= kPlainHashRetries)
        hash = whole  ? descriptor.checksum.wide()
               : zqiv ? descriptor.zipChecksum.wide()
                      : descriptor.selectedPatch->checksum;

    if (readOnlyCheck_)
    {
        // The file is dropped here without being queued again; the others go on.
        if (folder.isReadOnly(path))
        {
            log_.line({"file: ", path, " is readonly"});
            record(error::fileNotDeleted, destDir_ + L"\\" + path, false);
            return;
        }
        struct stat info
        {};
        const bool found = folder.status(path, info);
        log_.line({"file: ", path, " attr = ", static_cast<std::uint32_t>(found ? info.st_mode : 0),
                   ", err = ", found ? 0 : errno});
    }

    int code = 0;
    // A pause and a resume may both come before the transfer returns: the count tells that
    // it was cut even when the run is no longer paused.
    const unsigned pausesBefore = pauses_;
    // Only a retry count of 0 is passed on as a first attempt; requeueCut relies on this.
    const bool fetched = download_file(target, code, serverNameOf(descriptor, suffix), hash, expected,
                                       descriptor.fileSize, descriptor.retryCount == 0, readOnlyCheck_);
    const bool cut = paused_ || pauses_ != pausesBefore;
    if (fetched)
    {
        // A transfer that was not cut is handed on whatever its size, because the performer's
        // checksum decides. After a cut, a short file is unfinished and goes back to the queue.
        if (folder.fileSize(target) == expected || !cut)
        {
            actionQueue_.push(&descriptor);
            return;
        }
        requeueCut(descriptor);
        return;
    }
    if (!running_)
        return;
    // A transfer cut by a pause is no failure: it goes on from the bytes on disk.
    if (cut && code != error::notFoundOnServer)
    {
        requeueCut(descriptor);
        return;
    }
    if (code == error::notFoundOnServer)
    {
        log_.line({"failed to download file (file not found on server): ", path, " failing the updater..."});
        setErrorIfNone(error::updateFailed);
        finish(false);
        return;
    }
    // No network fault: another try would find the volume as full.
    if (code == error::diskFull)
    {
        log_.line({"failed to download file (no disk space) ", path, " failing the updater..."});
        errno = ENOSPC;
        failRun(error::diskFull, localPath(path));
        return;
    }
    if (descriptor.retryCount < retries_.limit)
    {
        const std::uint64_t partial = folder.fileSize(target);
        if (partial > 0)
        {
            takeApply(static_cast<double>(descriptor.fileSize));
            takeZippedDownloaded(partial);
        }
        // The next try starts from nothing. A stopped run keeps the partial file instead.
        if (running_)
            folder.removeFile(target);
        ++descriptor.retryCount;
        // The count was just raised, so after the first failure it is 1 and the log speaks of the
        // 2nd time.
        log_.line({"download failed on file: ", target, ", will re-start downloading ", descriptor.retryCount + 1,
                   "-th time"});
        // Pushed while the descriptor still counts as in flight, so the queue does not look idle
        // in between and the performer cannot end too early.
        downloadQueue_.push(&descriptor);
        pauseFor(1000);
        return;
    }
    // Reached when the count has come to the limit: with a limit of 3, counts 0, 1, 2 and 3 are
    // tried, which makes four attempts.
    log_.line({"failed to download file: ", path, " failing the updater..."});
    setErrorIfNone(error::updateFailed);
    finish(false);
}

// Queues a download again that a pause cut short. It raises the retry count only from 0 to 1, so
// repeated pauses do not use up the retries.
void updater::requeueCut(FileDescriptor& descriptor)
{
    // The bytes on disk were credited once; a later attempt must not credit them again.
    if (descriptor.retryCount == 0)
    {
        descriptor.retryCount = 1;
        pauseFor(500);
    }
    downloadQueue_.push(&descriptor);
}

// True when no more work can reach the performer: the checker is done, no download is waiting or
// in flight, and the action queue is empty.
bool updater::performerMayEnd() const
{
    // The download queue first: once it is idle, nothing more reaches the action queue.
    return checkFinished_ && downloadQueue_.idle() && actionQueue_.empty() && !downloading_;
}

// Applies finished downloads and deletions until nothing more can come or a step fails. It also
// ends the downloader, which does not know by itself when the work is over.
void updater::action_performer_thrd()
{
    log_.line({"start action_performer() thread"});
    try
    {
        // The performer keeps a cache of its own, so it shares none with the checker's thread;
        // saveChecksums merges the two after the threads are joined.
        performerCache_ = std::make_unique<checksum_cache>(*folder_, false);
        checksum_cache& cache = *performerCache_;
        while (running_)
        {
            // Asked before pop, so the thread does not wait for an entry that cannot come.
            if (performerMayEnd())
                break;
            waitWhilePaused();
            FileDescriptor* descriptor = actionQueue_.pop();
            if (!descriptor || !running_)
                continue;
            {
                // currentAction() may read the name from another thread.
                std::lock_guard<std::mutex> lock(currentActionMutex_);
                currentActionFile_ = descriptor->path;
            }
            if (!performOne(*descriptor, cache))
                break;
        }
        // Also reached when performOne has failed, so the clean-up tests for itself whether the
        // run is still going.
        cleanUpAfterRun();
    }
    catch (const std::exception& e)
    {
        log_.line({"std::exception in action_performer_thrd(), ", e.what()});
        setErrorIfNone(error::stdError);
        record(error::stdError, currentAction(), false);
        finish(false);
    }
    catch (...)
    {
        log_.line({"unknown error in action_performer_thrd(), GetLastError() = ", errno});
        setErrorIfNone(error::unknownError);
        record(error::unknownError, currentAction(), false);
        finish(false);
    }
    log_.line({"ended action_performer() thread"});
    // Set before the null entry is pushed: the downloader wakes up, tests this flag and leaves. In
    // the other order it could see the old value and wait again.
    performerFinished_ = true;
    downloadQueue_.push(nullptr);
}

std::wstring updater::currentAction()
{
    std::lock_guard<std::mutex> lock(currentActionMutex_);
    return currentActionFile_;
}

// Gives the full name for logs and error records; the folder's own calls take the path relative to
// the game folder.
std::wstring updater::localPath(const std::wstring& path) const
{
    return destDir_ + L"\\" + path;
}

// Handles one entry of the action queue: deletes a file, or verifies a download, applies it and
// puts the result in place. It returns true to go on with the next entry, also when this one was
// queued again, and false to end the performer's loop.
bool updater::performOne(FileDescriptor& descriptor, checksum_cache& cache)
{
    const GameFolder& folder = *folder_;
    const std::wstring& path = descriptor.path;
    const bool whole = (descriptor.flags & flagUncompressed) != 0;
    // Decoded files once had this work name; a whole file is downloaded under it now.
    if (!whole && folder.isFile(path + L".tqiv"))
        folder.removeFile(path + L".tqiv");
    // Decided before the download's name and checksum are worked out, since a deletion has
    // neither.
    if (descriptor.flags & flagDelete)
        return deleteListed(descriptor);
    const bool zqiv = descriptor.useZqiv || !descriptor.selectedPatch;
    const std::wstring downloaded = whole ? path + L".tqiv" : zqiv ? path + L".zqiv" : path + L".pqiv";
    const std::wstring expected = whole  ? descriptor.checksum.wide()
                                  : zqiv ? descriptor.zipChecksum.wide()
                                         : descriptor.selectedPatch->checksum;
    const std::uint64_t listedSize = whole  ? descriptor.fileSize
                                     : zqiv ? descriptor.zipSize
                                            : descriptor.selectedPatch->size;
    // Measured before the hash; recheckDownload needs it after a mismatch to know whether hashing
    // has credited anything.
    const std::uint64_t downloadedSize = folder.fileSize(downloaded);
    const double w = checksumWeight_;
    // Hashing the download credits the first of two equal shares, 1.5 - 0.5w for each listed byte.
    // With w = 0.5, 400 listed and 100 downloaded, x is 1.25 * 4 = 5, and 100 bytes add 500.
    const double x = (1.5 - 0.5 * w) * ratio(descriptor.fileSize, downloadedSize);
    const HashProgress progress = [this, x](std::uint64_t bytes) { addCheck(static_cast<double>(bytes) * x); };
    // What is applied is the copy hashed here, never more than the list's size of it: the file
    // at its name is the user's to change. A whole file is applied even when only downloading:
    // it was always downloaded in its place.
    const bool applied = whole || updateType_ != downloadOnly;
    HashedCopy verified;
    if (applied)
        verified = hashed_copy(folder, downloaded, listedSize, progress, running_);
    else
        verified.md5.text = file_md5(folder, downloaded, progress, running_, nullptr, listedSize);
    const std::wstring real = utf8ToWide(verified.md5.text);
    // A stopped hash is incomplete, so it must not be compared and taken for a bad download.
    if (!running_)
        return false;
    if (!equalNoCase(real, expected))
    {
        const bool goOn = recheckDownload(descriptor, downloaded, downloadedSize);
        if (goOn)
            log_.line({"downloaded file's crc not matched, will re-download file: ", localPath(downloaded), ", ",
                       expected, "(exp), ", real, "(real) "});
        return goOn;
    }
    // The verified download stays on disk, where checkFile finds it in a later run. The verify
    // share and the second check share are credited now, as no decoding will follow.
    if (!applied)
    {
        log_.line({"file ", localPath(downloaded), " correctly downloaded in background, but not applied"});
        addVerify(static_cast<double>(descriptor.fileSize));
        addCheck((1.5 - 0.5 * w) * static_cast<double>(descriptor.fileSize));
        return true;
    }
    bool watched = false;
    HashedCopy result;
    const int code = applyDownload(descriptor, verified, watched, result);
    // A full disk or an output that cannot be opened ends the run here; applyFailed gets the other
    // codes and may choose another way to obtain the file.
    if (code == outputNoSpace)
    {
        log_.line({"no space left for file: ", localPath(path), ", failing the updater..."});
        errno = ENOSPC;
        failRun(error::diskFull, localPath(path));
        return false;
    }
    if (code == lzmaOutputNotOpened)
    {
        log_.line({"cannot write file: ", localPath(path + L".tqiv"), ", failing the updater..."});
        failRun(error::fileNotOpened, localPath(path));
        return false;
    }
    if (code != 0)
        return applyFailed(descriptor, code);
    // The growth watch has already credited the file if watched is set; crediting it again would
    // count it twice.
    if (!watched)
        addVerify(static_cast<double>(descriptor.fileSize));
    return finishApplied(descriptor, cache, result);
}

bool updater::deleteListed(FileDescriptor& descriptor)
{
    const GameFolder& folder = *folder_;
    const std::wstring& path = descriptor.path;
    log_.line({localPath(path), " will be deleted"});
    // Done while the library is still on disk, before the loop below deletes it.
    if (descriptor.flags & flagRegister)
    {
        log_.line({"de_register_dll: ", localPath(path)});
        unregisterLibrary(folder, path);
    }
    // The side files of a download and their resume records go with the file itself.
    for (const std::wstring& name :
         {path, path + L".zqiv", path + L".pqiv", path + L".tqiv", recordName(path + L".zqiv"),
          recordName(path + L".pqiv"), recordName(path), recordName(path + L".tqiv")})
    {
        // Root's own file or folder, or another account's, put in the game folder: left, and
        // the run fails.
        if (const int refused = delete_file(folder, name); refused == EACCES)
        {
            log_.line({"not the user's: ", localPath(name), ", failing the updater..."});
            errno = refused;
            failRun(error::fileNotDeleted, localPath(name));
            return false;
        }
    }
    // The same amounts checkFile credits for an up-to-date file.
    const double size = static_cast<double>(descriptor.fileSize);
    addApply(size);
    addCheck((3 - checksumWeight_) * size);
    addVerify(size);
    return true;
}

// Deals with a download whose checksum is wrong. It returns true if the file was queued for
// another download and false if the run has failed.
bool updater::recheckDownload(FileDescriptor& descriptor, const std::wstring& downloaded, std::uint64_t downloadedSize)
{
    const GameFolder& folder = *folder_;
    const std::wstring& path = descriptor.path;
    std::uint64_t capacity = 0;
    std::uint64_t available = 0;
    // A full volume can be the cause of the bad file, and another download would not help. If the
    // space cannot be read, the retry goes ahead.
    if (folder.volumeSpace(capacity, available) && available < descriptor.fileSize)
    {
        log_.line({"failed to download file (no disk space) ", path, " failing the updater..."});
        failRun(error::diskFull, localPath(path));
        return false;
    }
    if (descriptor.retryCount < retries_.limit)
    {
        // The record has to go with the file, or the next attempt could resume on top of the bad
        // bytes.
        delete_file(folder, downloaded);
        delete_file(folder, recordName(downloaded));
        // The same limit as in ratio(): for a size of 0 or 1 the hash credited nothing, so there
        // is nothing to take back.
        if (downloadedSize > 1)
        {
            takeCheck((1.5 - 0.5 * checksumWeight_) * static_cast<double>(descriptor.fileSize));
            takeApply(static_cast<double>(descriptor.fileSize));
        }
        ++descriptor.retryCount;
        pauseFor(500);
        downloadQueue_.push(&descriptor);
        return true;
    }
    log_.line({"downloaded file's crc not matched, download ", descriptor.retryCount,
               " times, file: ", localPath(downloaded), ", failing the updater"});
    failRun(error::checksumFailed, localPath(path));
    return false;
}

// Finds the listed file behind a package entry, comparing names without regard to case. An unknown
// partition, an unlisted name and a file the list deletes all give null, which refuses the entry.
const FileDescriptor* updater::packageMember(const FileDescriptor& package, const std::wstring& name) const
{
    const auto partition = partitions_.find(package.partition);
    if (partition == partitions_.end())
        return nullptr;
    for (const FileDescriptor* member : partition->second)
        if (!(member->flags & flagDelete) && equalNoCase(member->path, name))
            return member;
    return nullptr;
}

// Accepts an entry only if both its name and its checksum are those of the list.
bool updater::listedMember(const FileDescriptor& package, const std::wstring& name, const std::string& md5) const
{
    const FileDescriptor* member = packageMember(package, name);
    return member && equalNoCase(member->checksum.wide(), utf8ToWide(md5));
}

// Turns the verified copy into the finished file, in one of three ways: a package is unpacked into
// the folder, an uncompressed file is taken as it is, and a .zqiv or .pqiv is decoded into a
// private file. For the last two, applied holds the result, which finishApplied checks and
// publishes. The return value is 0 or an error code.
int updater::applyDownload(FileDescriptor& descriptor, HashedCopy& verified, bool& watched, HashedCopy& applied)
{
    const GameFolder& folder = *folder_;
    const std::wstring& path = descriptor.path;
    const bool zqiv = descriptor.useZqiv || !descriptor.selectedPatch;
    int code = 0;
    if (zqiv && (descriptor.flags & flagPackage))
    {
        log_.line({"run_multi_decode_lzma_w(", localPath(path + L".zqiv"), ", ", destDir_, ")"});
        const EntryCheck listed = [this, &descriptor](const std::wstring& name, const std::string& md5) {
            const bool accepted = listedMember(descriptor, name, md5);
            if (!accepted)
                log_.line({"package member not as listed, left as it was: ", localPath(name), ", md5 = ", md5});
            return accepted;
        };
        // No more is taken of the package, nor of an entry, than the list gives it.
        const EntryBound bound = [this, &descriptor](const std::wstring& name) {
            // An entry that is not listed gets a bound of 0.
            const FileDescriptor* member = packageMember(descriptor, name);
            return member ? member->fileSize : 0;
        };
        code = run_multi_decode_lzma_w(folder, running_, verified.file.get(), listed, descriptor.fileSize, bound);
    }
    else if (descriptor.flags & flagUncompressed)
    {
        // The copy hashed in performOne becomes the result together with its checksum, so the file
        // is neither read nor hashed a second time.
        applied = std::move(verified);
        folder.removeFile(path + L".tqiv");
        folder.removeFile(recordName(path + L".tqiv"));
        return 0;
    }
    else
    {
        // The output gets the file's name only in finishApplied, after the checksum has matched,
        // so a failed decode leaves the installed file alone.
        applied.file.reset(folder.openPrivate());
        if (applied.file.get() < 0)
            return lzmaOutputNotOpened;
        // Hashed block by block as the decoder writes, so the result need not be read back.
        Md5Digest digest;
        const DecodedBlock hash = [&digest](const std::uint8_t* bytes, std::size_t count) {
            digest.update(bytes, count);
        };
        std::unique_ptr<GrowthWatch> watch;
        // Smaller files run without a watch; performOne credits them in one step.
        if (descriptor.fileSize > kWatchedDecodeSize)
        {
            log_.line({"started action_performer_progress_thrd for file: ", localPath(path + L".tqiv")});
            watch = std::make_unique<GrowthWatch>(applied.file.get(), [this](std::int64_t change) {
                if (change >= 0)
                    addVerify(static_cast<double>(change));
                else
                    takeVerify(static_cast<double>(-change));
            });
        }
        if (zqiv)
        {
            log_.line({"runDecodeLZMA_W(", localPath(path + L".zqiv"), ", ", localPath(path + L".tqiv"), ")"});
            code =
                runDecodeLZMA_W(verified.file.get(), applied.file.get(), nullptr, running_, hash, descriptor.fileSize);
        }
        else
        {
            log_.line({"runPatchDecodeW(", localPath(path + L".pqiv"), ", ", localPath(path), ", ",
                       localPath(path + L".tqiv"), ")"});
            code = runPatchDecodeW(folder, applied.file.get(), verified.file.get(), path, running_, hash,
                                   descriptor.fileSize);
        }
        if (watch)
        {
            // Stopped before credited() is read: once the thread is joined the value no longer
            // changes.
            watch->stop();
            watched = watch->credited();
            log_.line({"ended action_performer_progress_thrd for file: ", localPath(path + L".tqiv")});
        }
        // A failed decode gets an empty text, so the checksum of a partial result is not passed
        // on.
        applied.md5.text = code == 0 ? digest.text() : std::string();
        // Longer than listed is a wrong result, as a wrong checksum is: its empty checksum
        // fails the check, and nothing of it is named.
        if (code == outputTooLong)
            code = 0;
    }
    // The downloads are applied: their records have nothing left to resume.
    for (const std::wstring& download : {path + L".zqiv", path + L".pqiv"})
    {
        // Reached after a failed decode too, so a retry has to download again.
        folder.removeFile(download);
        folder.removeFile(recordName(download));
    }
    return code;
}

void updater::logApplyFailure(const std::wstring& path, int code)
{
    const GameFolder& folder = *folder_;
    auto describe = [&](const std::wstring& name) {
        return wideToUtf8(localPath(name)) + (folder.isFolder(name) ? " directory," : " file, ")
               + std::to_string(folder.fileSize(name));
    };
    log_.line({"failed to apply zip/pathc on file: ", localPath(path), ", err = ", code, " ", describe(path + L".tqiv"),
               " ", describe(path + L".pqiv"), " ", describe(path + L".zqiv"), " ", describe(path)});
}

bool updater::applyFailed(FileDescriptor& descriptor, int code)
{
    const std::wstring& path = descriptor.path;
    logApplyFailure(path, code);
    const double size = static_cast<double>(descriptor.fileSize);
    const double w = checksumWeight_;
    auto takeBackCredit = [&] {
        takeCheck((1.5 - 0.5 * w) * size);
        takeVerify(size);
        takeApply(size);
    };
    const bool zqiv = descriptor.useZqiv || !descriptor.selectedPatch;
    if (zqiv && (descriptor.flags & flagPackage))
    {
        log_.line({"will restart download zqiv/pqiv instead of multiZqiv, file: ", localPath(path)});
        takeBackCredit();
        // The package itself is not queued again, so this replacement happens once.
        for (FileDescriptor* member : takePackageMembers(descriptor))
            downloadQueue_.push(member);
        return true;
    }
    if (zqiv)
    {
        if (descriptor.retryCount >= retries_.limit)
        {
            log_.line({"failed extract file: ", localPath(path), ", failing updater..."});
            failRun(error::lzmaExtractFailed, localPath(path));
            return false;
        }
        log_.line({"failed to apply zqiv on file: ", localPath(path), ", will re-try later..."});
        ++descriptor.retryCount;
        pauseFor(500);
        // applyDownload has already removed the .zqiv, so the next pass through performOne finds
        // no matching download and goes on to recheckDownload, which queues a new one.
        actionQueue_.push(&descriptor);
        return true;
    }
    log_.line({"will restart download zqiv instead of pqiv, file: ", localPath(path)});
    // selectedPatch stays set, but useZqiv takes precedence over it in both downloadOne and
    // performOne.
    descriptor.useZqiv = true;
    // Replaces the patch's share of the download total by that of the .zqiv: with 30 for the patch
    // and 100 for the archive, 70 is added.
    addZipped(static_cast<std::int64_t>(descriptor.zipSize)
              - static_cast<std::int64_t>(descriptor.selectedPatch->size));
    takeBackCredit();
    downloadQueue_.push(&descriptor);
    return true;
}

// Puts a decoded result in place. The order matters: the checksum is compared before the file gets
// its name, and the cache entry, the end of the waiting mark and the registration follow only once
// it has been published.
bool updater::finishApplied(FileDescriptor& descriptor, checksum_cache& cache, HashedCopy& applied)
{
    const GameFolder& folder = *folder_;
    const std::wstring& path = descriptor.path;
    const double w = checksumWeight_;
    if (descriptor.flags & flagPackage)
    {
        delete_file(folder, path);
        // The package has delivered these members, so they no longer wait for a copy of their own.
        // This must come before checkPartition, which skips files that still wait.
        for (const FileDescriptor* member : takePackageMembers(descriptor))
            copyInPlace(*member);
        checkPartition(descriptor, cache);
        return true;
    }
    const std::wstring expected = descriptor.checksum.wide();
    const std::wstring real = utf8ToWide(applied.md5.text);
    if (!equalNoCase(real, expected))
    {
        // Never named: the file at its name stays as it was.
        log_.line({"decoded file's crc not matched: ", localPath(path), ", ", expected, "(exp), ", real,
                   "(real), failing the updater..."});
        failRun(error::checksumFailed, localPath(path));
        return false;
    }
    // Zero means success. A full volume is told apart from other refusals, so the run reports the
    // right reason.
    if (const int refused = folder.publishPrivate(applied.file.get(), path))
    {
        log_.line({"cannot replace file: ", localPath(path), ", errno = ", refused, ", failing the updater..."});
        errno = refused;
        failRun(isNoSpace(refused) ? error::diskFull : error::fileNotOpened, localPath(path));
        return false;
    }
    // The second of the two check shares; the first came from hashing the download.
    addCheck((1.5 - 0.5 * w) * static_cast<double>(descriptor.fileSize));
    // An entry of an earlier write of this run (a package member) may carry the same second.
    cache.forget(path);
    struct stat info;
    // Read from the open file, not by its name, so the remembered status belongs to the very bytes
    // that were hashed. If it fails, the file merely has no cache entry.
    if (::fstat(applied.file.get(), &info) == 0)
        cache.remember(path, applied.md5.text, info);
    copyInPlace(descriptor);
    if (descriptor.flags & flagRegister)
    {
        log_.line({"register_dll: ", localPath(path)});
        registerLibrary(folder, path);
    }
    return true;
}

// Verifies what a package wrote, member by member, and sends those that do not match to a download
// of their own. A refused or missing package entry is thereby repaired without failing the run.
void updater::checkPartition(const FileDescriptor& package, checksum_cache& cache)
{
    const GameFolder& folder = *folder_;
    const double w = checksumWeight_;
    const checksum_cache::Credit credit = [this](std::uint64_t amount) { addCheck(static_cast<double>(amount)); };
    const auto partition = partitions_.find(package.partition);
    if (partition == partitions_.end())
        return;
    for (FileDescriptor* member : partition->second)
    {
        if (!running_)
            break;
        // Its own copy will replace what the package wrote; a file the list deletes is not fetched.
        if (copyAwaited(*member) || (member->flags & flagDelete))
            continue;
        std::wstring local;
        bool fromCache = false;
        // Without this, an entry from before the package was unpacked could answer for the old
        // content.
        cache.forget(member->path);
        const double x = (1.5 - 0.5 * w) * ratio(member->fileSize, folder.fileSize(member->path));
        // True means that the checksums differ.
        if (cache.lookup(member->checksum.wide(), local, member->path, credit, x, running_, fromCache))
        {
            log_.line({"unmatched crc, will restart download zqiv/pqiv instead of multiZqiv, file: ", member->path});
            const double size = static_cast<double>(member->fileSize);
            takeCheck((1.5 - 0.5 * w) * size);
            takeVerify(size);
            takeApply(size);
            member->useZqiv = true;
            // Marked before it is queued, so that a later look at the partition leaves it to its
            // own copy.
            awaitCopy(*member);
            downloadQueue_.push(member);
        }
        else if (member->flags & flagRegister)
        {
            log_.line({"register_dll: ", member->path});
            registerLibrary(folder, member->path);
        }
    }
}

// Hands over the files that the package was chosen to replace and forgets them. A second call for
// the same package gives an empty list, so they cannot be queued twice.
std::vector<FileDescriptor*> updater::takePackageMembers(const FileDescriptor& package)
{
    const auto found = packageMembers_.find(&package);
    if (found == packageMembers_.end())
        return {};
    std::vector<FileDescriptor*> members = std::move(found->second);
    packageMembers_.erase(found);
    return members;
}

// Marks a file whose own copy is still to come. The start thread and the performer both use the
// set, hence the mutex; marking a file twice has no further effect.
void updater::awaitCopy(const FileDescriptor& file)
{
    std::lock_guard<std::mutex> lock(awaitedMutex_);
    awaited_.insert(&file);
}

// Ends the waiting for a file; one that was not marked is simply passed over.
void updater::copyInPlace(const FileDescriptor& file)
{
    std::lock_guard<std::mutex> lock(awaitedMutex_);
    awaited_.erase(&file);
}

bool updater::copyAwaited(const FileDescriptor& file)
{
    std::lock_guard<std::mutex> lock(awaitedMutex_);
    return awaited_.count(&file) != 0;
}

// Removes what the run no longer needs, on the performer's thread after its loop. An uninstall
// clears the checksum cache, the packages' archives and the folder. Other runs remove the packages
// only if still running, and a download-only run keeps them for the later run that applies them.
void updater::cleanUpAfterRun()
{
    const GameFolder& folder = *folder_;
    if (updateType_ == uninstall)
    {
        delete_file(folder, checksum_cache::fileName);
        for (const FileDescriptor* package : m_partitionFilesVector)
        {
            delete_file(folder, package->path + L".zqiv");
            delete_file(folder, recordName(package->path + L".zqiv"));
        }
        if (delete_file_forced(folder, L"", false) == EACCES)
        {
            log_.line({"a folder not the user's is left in: ", destDir_});
            errno = EACCES;
            failRun(error::fileNotDeleted, destDir_);
        }
        return;
    }
    if (running_ && updateType_ != downloadOnly)
    {
        for (const FileDescriptor* package : m_partitionFilesVector)
        {
            delete_file(folder, package->path);
            delete_file(folder, package->path + L".zqiv");
            delete_file(folder, recordName(package->path + L".zqiv"));
        }
    }
}

// Writes the checksums learned in this run. An uninstall has none to keep, and without cache_ the
// run ended before the checker had one. Both threads must be joined first, as the performer's
// cache is read here without a lock.
void updater::saveChecksums()
{
    if (updateType_ == uninstall || !cache_)
        return;
    try
    {
        if (performerCache_)
            performerCache_->merge_into(*cache_);
        cache_->save(progressPercent());
    }
    catch (...)
    {
        // The cache is a help, never the result: the run's outcome stands.
    }
}

// Weighs the three counters into one percentage: check counts up to 3 times the total, verify once
// and apply once with a factor of 5, so 9 parts in all. For a total of 1000 with check 1500,
// verify 500 and apply 500, the sum is 4500, which gives 4500 permille and 4500 / 90 = 50. The
// result is capped at 100.
unsigned updater::progressPercent() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Before any file is selected the total is 0, and dividing by it must be avoided.
    if (m_totalFileSize == 0)
        return 0;
    const std::uint64_t permille = (checkCounter_ + verifyCounter_ + 5 * applyCounter_) * 1000 / m_totalFileSize;
    return static_cast<unsigned>(std::min<std::uint64_t>(permille / 90, 100));
}

} // namespace updatemodule
