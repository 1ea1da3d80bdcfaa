// DistrManager: brings one game folder (the destination) to the state a distribution
// describes, or removes what it installed. One manager serves one run: construction,
// setSettings, then update (optionally after fullUpdate) or uninstall, then destruction.
//
// The source is an HTTP(S) base URL or a folder. Inside the destination the manager keeps the
// metadata folder ".qiv.meta.dir" (cache, installed version, kept control files, commands file,
// adapter) and, during an update, the temporary folder ".qiv.tmp.dir" (downloads, packs, the
// pending-packs list). An interrupted update keeps the temporary folder so that the next run
// of the same distribution reuses its whole packs; any other end removes it.
//
// Names and hashes that come from the distribution are checked before they touch the disc
// (ItemNames.h); every placed file has the SHA-1 its control file gives; the commands file
// and the adapter program run only after the SHA-1 of the exact file about to run matched.
//
// Failures: the UpdaterError family (InternalError 3, SHA1CheckError 4, InvalidDistr 5),
// Interrupted, DlError, the file layer's and standard exceptions reach the caller.
// Threads: the run operations on one thread (the manager's); the item pipeline calls
// download, downloadFile, extractPack and extractFromLocalFile on its two threads. Tasks,
// the cache and the pending packs lock themselves.
#pragma once

#include "common/LogSource.h"
#include "common/Utilities.h"
#include "platform/Folders.h"
#include "updater/app/TaskTypes.h"
#include "updater/distribution/Cache.h"
#include "updater/distribution/ControlFile.h"
#include "updater/distribution/DeltaDecoder.h"
#include "updater/distribution/InstalledVersion.h"
#include "updater/distribution/LocalFile.h"
#include "updater/distribution/PackContent.h"
#include "updater/distribution/PendingPacks.h"
#include "updater/distribution/SevenZip.h"
#include "updater/distribution/StageChannel.h"
#include "updater/distribution/VersionInfo.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class InterruptionToken;

namespace Patcher {

class DownloaderScope;
class Task;
class TotalProgress;
class UpdateParallelizer;

class DistrManager : public LogSource, public CacheObserver
{
public:
    class Settings
    {
    public:
        int packDownloadByPercent() const { return packDownloadByPercent_; }
        int packDownloadByMissing() const { return packDownloadByMissing_; }
        int maxSimultaneousConnections() const { return maxSimultaneousConnections_; }
        int minSegmentSize() const { return minSegmentSize_; }
        bool allowHttps() const { return allowHttps_; }
        // The decoder program of deltas (an absolute path).
        const std::string& xdelta3Program() const { return xdelta3Program_; }

        void setPackDownloadByPercent(int value) { packDownloadByPercent_ = value; }
        void setPackDownloadByMissing(int value) { packDownloadByMissing_ = value; }
        void setMaxSimultaneousConnections(int value) { maxSimultaneousConnections_ = value; }
        // Values below 4096 (negative ones too) are stored as 4096.
        void setMinSegmentSize(int value) { minSegmentSize_ = value < 4096 ? 4096 : value; }
        void setAllowHttps(bool value) { allowHttps_ = value; }
        void setXdelta3Program(const std::string& path) { xdelta3Program_ = path; }

    private:
        int packDownloadByPercent_ = 90;
        int packDownloadByMissing_ = 500;
        int maxSimultaneousConnections_ = 1;
        int minSegmentSize_ = 4096;
        bool allowHttps_ = true;
        std::string xdelta3Program_ = defaultXdelta3Program;
    };

    struct StageSize
    {
        std::int64_t toFetch = 0;
        std::int64_t total = 0;
    };

    // Creates the metadata folder, takes the folder's updater lock (FolderBusy while another
    // updater holds it) and reads the cache and the pending-packs list. The metadata and
    // temporary folders are reached without following links: a link in their place is removed
    // and the folder made anew, links inside them are removed.
    DistrManager(const std::string& source, const std::string& destination, TotalProgress* progress);
    ~DistrManager() override;

    DistrManager(const DistrManager&) = delete;
    DistrManager& operator=(const DistrManager&) = delete;

    void setSettings(const Settings& settings) { settings_ = settings; }
    const Settings& settings() const { return settings_; }
    // The stage channel maker (the updater program's runs the adapter); without one, a
    // multi-staged distribution fails with InternalError.
    void setStageChannelFactory(StageChannelFactory factory) { stageChannelFactory_ = std::move(factory); }

    // The whole update (see the source for its steps).
    void update(InterruptionToken& token);
    // Forgets cached files that are gone or were touched, so update checks them again.
    void fullUpdate();
    // Runs the cleanup command and removes what the cache lists; emptied folders go bottom-up,
    // files it never listed stay (and keep their folders).
    void uninstall(InterruptionToken& token);

    // One whole file from a URL or a local path. With allowHttps and the secure flag set (the
    // metadata files), an http source not on this machine is tried as https first.
    void download(const std::string& source, const std::string& target);
    // The stored bytes of one item (its range of its container) into the target.
    void downloadFile(const std::string& filesRoot, const ControlEntryPtr& item, const std::string& target);

    // Throws InternalError "Task '<name>' is already created" for a second one.
    Task* createTask(TaskType type);
    Task* task(TaskType type) const;
    PendingPacks& pendingPacks() { return *pendingPacks_; }
    std::int64_t pendingPacksSize() const;

    // Pipeline operations.
    void extractPack(PackContent& pack);
    LocalFilePtr extractFromLocalFile(const std::string& sourcePath, const std::string& targetBase,
                                      const ControlEntry& item, std::int64_t offset);
    // The item's place in the game folder (checked to stay inside it).
    std::string destinationOf(const std::string& itemPath) const;
    bool hasDelta(int pathIndex, const std::string& sha1) const;
    ControlEntryPtr fileEntry(int pathIndex) const;
    Cache& cache() { return *cache_; }
    InterruptionToken* token() const { return token_; }
    const std::string& temporaryFolder() const { return temporaryFolder_; }
    const std::string& destinationFolder() const { return destinationFolder_; }
    const std::string& source() const { return source_; }

    // The pack's key in the pack table: "{<root index>}<container>".
    static std::string packName(const ControlEntry& item);
    // The kept copy of a version's version-info.txt: ".qiv.version.<version>.control.txt".
    std::string versionInfoCopyName(const std::string& version);

    void onCacheEntry(const CacheEntry& entry) override;

private:
    // Preparation.
    void prepare();
    std::string loadVersionInfo(const std::string& source);
    void readControlFile(ControlFile& file, const VersionInfo& information, ControlFileKind kind,
                         const std::string& version);
    void controlFileName(const VersionInfo& information, ControlFileKind kind, const std::string& version,
                         std::string& relativeName, std::string& filesRoot, std::string& hash);
    LocalFilePtr verifyFile(const std::string& filesRoot, const std::string& name, const std::string& hash,
                            bool unpack);
    void buildDeltaList(const std::string& installedVersion);
    void readInstalledDependencies(const std::string& installedVersion, std::vector<std::string>& versions);
    std::string prepareAdapter();
    void keepFetchedFile(const LocalFilePtr& file, const std::string& relativeName, const std::string& hash);

    // Update.
    void refreshCacheContent();
    void decidePacks();
    void applyStages();
    bool isOutdated();
    void ensureUpToDate();
    void sizeDeltaTask();
    void sizeCheckTask();
    void sizeDownloadTasks();
    void applyDelta(unsigned stage);
    void applySolution(unsigned stage);
    void applyPatch(unsigned stage);
    void finishPass();
    void removeDeletedItems();
    void removeDeletedItem(const ControlEntry& entry);
    void cleanupMetadata();

    // Commands.
    bool checkCommandsFile(std::string& path, std::string& hash);
    void runCommand(const std::string& which);

    // Uninstall.
    void removeEmptiedFolders(const std::set<std::string>& folders);

    std::unique_ptr<StageChannel> makeStageChannel(const std::string& adapterPath);

    // Our folders in the game folder.
    void claimFolders();
    void claimTemporaryFolder();
    void dropLinksBelow(int folder, const std::string& path);

    // Opened before the members that use the folders and closed after them; the lock last.
    platform::Descriptor lock_;
    platform::Descriptor gameFolder_;
    platform::Descriptor metadataDescriptor_;

    InstalledVersion installedVersion_;
    VersionInfo versionInfo_;
    std::string destinationFolder_;
    std::string source_;
    std::string metadataFolderName_;
    std::string temporaryFolder_;
    std::string metadataFolder_;
    ControlFile files_;
    ControlFile deltas_;
    ControlFile deleted_;
    std::set<ControlEntryPtr, ControlEntryLess> environmentItems_;
    std::unique_ptr<DownloaderScope> downloaderScope_;
    std::unique_ptr<PendingPacks> pendingPacks_;
    Utilities::RetryPolicy deletionPolicy_;
    Utilities::RetryPolicy copyPolicy_;
    TotalProgress* progress_;
    long updatePeriod_ = 1000;
    std::map<std::string, PackContentPtr> packs_;
    InterruptionToken* token_ = nullptr;
    std::unique_ptr<Cache> cache_;
    std::array<std::unique_ptr<Task>, 8> tasks_;
    std::vector<StageSize> stageSizes_;
    Settings settings_;
    unsigned currentStage_ = 0;
    std::set<std::string> keepNames_;
    SevenZip decompressor_;
    std::unique_ptr<UpdateParallelizer> parallelizer_;
    std::unique_ptr<StageChannel> stageChannel_;
    StageChannelFactory stageChannelFactory_;
    std::atomic<bool> secureDownload_{false};
};

} // namespace Patcher
