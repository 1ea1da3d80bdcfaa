// updater: one update of a game folder to the state of a file list on a download server, as
// the C interface drives it (create, start, poll, pause, resume, finish, destroy).
//
// A run has three threads: the start thread (file list, then the checker), the downloader and
// the action performer, which hand descriptors on through the check, download and action
// queues. The exported operations may be called from any thread while they run: the flags are
// atomics, the counters, the first error and the error records are guarded by the state
// mutex, the connection guards its own figures.
//
// The run ends by itself when the checker has passed every file and no file is queued,
// downloading, or on its way between the downloader and the action performer; finish() ends it
// early. The result is the first error recorded with "fail" (m_error), an error::Code; userAbort
// for a run that was finished from outside before it ended.
#pragma once

#include "updatemodule/ChecksumCache.h"
#include "updatemodule/ErrorCode.h"
#include "updatemodule/FileList.h"
#include "updatemodule/GameFolder.h"
#include "updatemodule/HttpConnection.h"
#include "updatemodule/RetryPolicy.h"
#include "updatemodule/StatusPrefetch.h"
#include "updatemodule/UpdaterLog.h"
#include "updatemodule/WorkQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace updatemodule {

enum UpdateType : int
{
    fullUpdate = 0,
    missingFilesOnly = 1,
    uninstall = 2,
    downloadOnly = 3,
    lightFullUpdate = 4,
    lightMissingFiles = 5,
    fullUpdateReadOnlyCheck = 6,
};

struct UpdaterStatus
{
    bool running = false;
    bool checkFinished = false;
    std::wstring currentFile;
    bool connectionFigures = true; // false: the four below are not reported
    float fileProgress = 0;
    float currentSpeed = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t fileReceived = 0;
    float totalProgress = 0;
    std::uint64_t totalSize = 0;
    std::uint64_t processedSize = 0;
    std::uint64_t totalDownloadSize = 0;
    std::uint64_t downloadedSize = 0;
};

class updater
{
public:
    // Null texts count as empty; rootURL null means "no root URL".
    updater(const wchar_t* rootURL, const wchar_t* destDir, int updateType, const wchar_t* logFile,
            const char* proxyHost, int proxyPort);
    // Ends the run when it still goes (as finish(true)) and waits for its threads.
    ~updater();
    updater(const updater&) = delete;
    updater& operator=(const updater&) = delete;

    int id() const { return id_; }

    // The user whose game folder it is (a uid), named by a host that runs as root for that user:
    // the folder is made and judged for that user, and what the run makes there is that user's.
    // Without it, the process's own user. Takes effect at the next start.
    void setFolderUser(unsigned uid) { folderUser_ = static_cast<std::int64_t>(uid); }
    // Starts the run on its own thread: 0, or threadNotStarted when the thread cannot be created.
    int start();
    // The figures of updater_get_status; currentFileWanted tells whether the caller reads the
    // current file (for an uninstall that replaces the connection's figures). Returns m_error.
    int status(UpdaterStatus& status, bool currentFileWanted);
    int pause();
    int resume();
    // Ends the run early; does not wait for its threads. fromOutside: a caller of the C
    // interface, whose finish cuts a run that has not ended (m_error userAbort when it was 0).
    int finish(bool fromOutside);
    // Finishes the run from outside and waits for every thread of it: what the module's unload
    // does with an updater its host did not destroy. Not while another thread destroys it.
    void endRun();

    float maxSpeed() const { return connection_.maxSpeed(); }
    void setMaxSpeed(float kilobytesPerSecond) { connection_.setMaxSpeed(kilobytesPerSecond); }

    int error() const;
    // "code/system error; " per record.
    std::string errorList() const;
    // "Текущий файл: <path> | Внутренняя ошибка: <text> | Системная ошибка: <text>\n " per record.
    std::wstring errorMessageList() const;

private:
    struct ErrorRecord
    {
        int code;
        unsigned systemError;
        std::wstring file;
    };

    // The run (UpdaterRun.cpp).
    void runStart();
    void load_file_list();
    // Downloads a list of that name into the folder; a volume without room for it ends the run
    // with diskFull.
    bool fetchList(const std::wstring& name);
    void selectFiles();
    void checker();
    void checkFile(FileDescriptor& descriptor, std::vector<FileDescriptor*>& deferred, GameFolder::StatusCursor& cursor,
                   StatusPrefetch& prefetch);
    void queueChanged(FileDescriptor& descriptor, std::vector<FileDescriptor*>& deferred, const char* reason);
    void decide_download_partitions(std::vector<FileDescriptor*>& deferred);
    void wait_for_thrds_finish();

    // The workers (UpdaterWorkers.cpp).
    bool download_file(const std::wstring& target, int& error, const std::wstring& serverName,
                       const std::wstring& hashText, std::uint64_t expectedSize, std::uint64_t fileSize,
                       bool firstAttempt, bool readOnlyCheck);
    void downloader_thrd();
    void downloadOne(FileDescriptor& descriptor);
    void action_performer_thrd();
    bool performerMayEnd() const;
    // False when the loop must end.
    bool performOne(FileDescriptor& descriptor, checksum_cache& cache);
    void requeueCut(FileDescriptor& descriptor);
    bool recheckDownload(FileDescriptor& descriptor, const std::wstring& downloaded, std::uint64_t downloadedSize);
    // verified: the private copy of the download that was hashed, what is decoded (an
    // uncompressed file is its own content). applied: the new file's content in a file of the
    // module's own, and its MD5, not yet named (none for a package, whose members take their
    // names once checked). watched: a watch beside a long decode credited the verify counter.
    int applyDownload(FileDescriptor& descriptor, HashedCopy& verified, bool& watched, HashedCopy& applied);
    // The package member named name as its partition lists it; nullptr when it is not listed.
    const FileDescriptor* packageMember(const FileDescriptor& package, const std::wstring& name) const;
    // Whether the package member named name is listed in the package's partition with that MD5.
    bool listedMember(const FileDescriptor& package, const std::wstring& name, const std::string& md5) const;
    // False when the run was failed: a listed file there is not the user's.
    bool deleteListed(FileDescriptor& descriptor);
    bool applyFailed(FileDescriptor& descriptor, int code);
    // The applied file takes its name once its MD5 is the list's; else the run fails (704) and
    // the file at its name stays as it was.
    bool finishApplied(FileDescriptor& descriptor, checksum_cache& cache, HashedCopy& applied);
    // A package writes every member of its partition: each one no copy of its own is on its
    // way to is hashed, and fetched again, once, when it differs.
    void checkPartition(const FileDescriptor& package, checksum_cache& cache);
    // The members a package stood for, handed out once.
    std::vector<FileDescriptor*> takePackageMembers(const FileDescriptor& package);
    // Whether a copy of a file is on its way: from when the checker takes it until it is found
    // up to date or the action performer has written it. Checker and action performer.
    void awaitCopy(const FileDescriptor& file);
    void copyInPlace(const FileDescriptor& file);
    bool copyAwaited(const FileDescriptor& file);
    void cleanUpAfterRun();
    // Once every thread of the run has ended: the performer's checksums join the checker's,
    // which are saved, however the run ended.
    void saveChecksums();
    void logApplyFailure(const std::wstring& path, int code);
    std::wstring currentAction();
    std::wstring localPath(const std::wstring& path) const;
    // The total progress as a whole percentage, 0 to 100.
    unsigned progressPercent() const;

    // Shared helpers (Updater.cpp).
    void record(int code, const std::wstring& file, bool fail);
    void failRun(int code, const std::wstring& file);
    void setErrorIfNone(int code);
    void addCheck(double amount);
    void addVerify(double amount);
    void addApply(double amount);
    void takeCheck(double amount);
    void takeVerify(double amount);
    void takeApply(double amount);
    void addZipped(std::int64_t amount);
    void addZippedDownloaded(std::uint64_t amount);
    void takeZippedDownloaded(std::uint64_t amount);
    std::uint64_t processedSize() const;
    float totalProgressLocked(bool running);
    void resetCounters();
    // Waits while paused (and running).
    void waitWhilePaused();
    // Sleeps, but returns at once when the run is finished.
    void pauseFor(std::uint32_t milliseconds);
    std::wstring serverNameOf(const FileDescriptor& descriptor, const std::wstring& suffix) const;
    const Patch* selectedPatch(const FileDescriptor& descriptor) const { return descriptor.selectedPatch; }
    std::uint64_t downloadSizeOf(const FileDescriptor& descriptor) const;

    int id_;
    std::atomic<bool> running_{true};
    std::atomic<bool> checkFinished_{false};
    std::atomic<bool> performerFinished_{false};
    std::atomic<bool> downloading_{false};
    std::atomic<bool> paused_{false};
    // Raised by every pause.
    std::atomic<unsigned> pauses_{0};
    std::atomic<bool> runActive_{false};
    bool hasRootURL_;
    int updateType_;
    bool readOnlyCheck_;
    RetryPolicy retries_;

    UpdaterLog log_;
    HttpConnection connection_;
    std::wstring destDir_;
    // setFolderUser's uid; -1: none named.
    std::atomic<std::int64_t> folderUser_{-1};
    std::unique_ptr<GameFolder> folder_;
    FileList list_;
    work_queue checkQueue_;
    work_queue downloadQueue_;
    work_queue actionQueue_;
    std::vector<FileDescriptor*> m_partitionFilesVector;
    // The files the checker will take the status of, in its order.
    std::vector<const FileDescriptor*> statusOrder_;
    // The members each package chosen by the checker stands for: they are fetched on their
    // own only when the package fails them, and only once.
    std::map<const FileDescriptor*, std::vector<FileDescriptor*>> packageMembers_;
    // Every file of each partition, packages aside.
    std::map<std::uint32_t, std::vector<FileDescriptor*>> partitions_;
    std::mutex awaitedMutex_;
    std::set<const FileDescriptor*> awaited_;
    std::uint32_t lastSentPartition_ = 0;
    std::unique_ptr<checksum_cache> cache_;
    // The checksums of the files the action performer wrote; merged into cache_ at the end.
    std::unique_ptr<checksum_cache> performerCache_;
    // The cache being read beside the list's download and decoding.
    std::future<std::unique_ptr<checksum_cache>> cacheLoad_;
    double checksumWeight_ = 1;

    // Pause and finish wake the threads that wait on this.
    std::mutex waitMutex_;
    std::condition_variable wake_;

    mutable std::mutex stateMutex_;
    int m_error = 0;
    std::vector<ErrorRecord> errors_;
    std::uint64_t m_totalFileSize = 0;
    std::uint64_t checkCounter_ = 0;
    std::uint64_t verifyCounter_ = 0;
    std::uint64_t applyCounter_ = 0;
    std::uint64_t m_totalZipped = 0;
    std::uint64_t m_totalZippedDownloaded = 0;
    bool progressWarned_ = false;

    std::mutex currentActionMutex_;
    std::wstring currentActionFile_;

    std::thread startThread_;
    std::thread downloaderThread_;
    std::thread performerThread_;
};

// The list's size over the local one, 0 for a local size of 0 or 1.
double ratio(std::uint64_t listSize, std::uint64_t localSize);

} // namespace updatemodule
