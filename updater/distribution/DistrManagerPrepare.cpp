// Preparation of an update: version information, environments, control files, packs,
// deltas, the commands file and the adapter program.
#include "updater/distribution/DistrManager.h"

#include "common/Log.h"
#include "common/UpdaterError.h"
#include "common/UrlOrPath.h"
#include "platform/AsciiText.h"
#include "updater/distribution/ItemNames.h"
#include "updater/distribution/RootStorage.h"
#include "updater/distribution/SourceNames.h"
#include "updater/distribution/StreamCopy.h"

#include "platform/Paths.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace Patcher {

namespace {

// Clears the secure flag on every way out of a metadata fetch.
class SecureScope
{
public:
    // The flag is held by reference, so it must outlive the scope. Scopes on one flag must not
    // nest: the end of the inner one would clear it for the outer one too.
    explicit SecureScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~SecureScope() { flag_ = false; }

private:
    std::atomic<bool>& flag_;
};

// Zero comes back for an empty file. A missing file makes Poco's getSize throw instead.
std::int64_t hostFileSizeOrZero(const std::string& path)
{
    return static_cast<std::int64_t>(Poco::File(platform::hostPath(path)).getSize());
}

} // namespace

// The version is checked before it becomes part of a file name. Recording the name in keepNames_
// is what stops cleanupMetadata from deleting the copy at the end of the run. Version 1.2.3 gives
// ".qiv.version.1.2.3.control.txt".
std::string DistrManager::versionInfoCopyName(const std::string& version)
{
    checkVersion(version);
    const std::string name = ".qiv.version." + version + ".control.txt";
    keepNames_.insert(name);
    return name;
}

// Records the given hash without computing it, so the caller must already have verified the file.
// The file is placed first because the modification time to record is that of the placed copy.
void DistrManager::keepFetchedFile(const LocalFilePtr& file, const std::string& relativeName, const std::string& hash)
{
    const std::string target = Utilities::joinCheckedPath(destinationFolder_, relativeName);
    file->placeAt(target);
    cache_->addEntry(relativeName, hash, 0, fileModificationTime(target));
}

// Fetches version-info.txt into the temporary folder, then moves it into the metadata folder under
// a name that carries its version. The returned path is that of the kept copy; the caller loads it
// into its own VersionInfo.
std::string DistrManager::loadVersionInfo(const std::string& source)
{
    LocalFile temporary(temporaryFolder_ + "version-info.txt", true);
    {
        SecureScope secure(secureDownload_);
        download(onRoot(source, "version-info.txt"), temporary.path());
    }
    // Parsed here just to learn the version that names the kept copy; the object is then dropped.
    VersionInfo scratch;
    scratch.load(temporary.path());
    const std::string relativeName = metadataFolderName_ + versionInfoCopyName(scratch.currentVersion());
    const std::string target = Utilities::joinCheckedPath(destinationFolder_, relativeName);
    temporary.placeAt(target);
    cache_->add(relativeName, 0, fileModificationTime(target));
    return target;
}

// Resolves one control file to its local name, its source root and its published hash. For a
// delta, version is the one being updated from, and the local name is built from both that version
// and the current one. A version that information does not list throws InvalidDistr before any
// output is set.
void DistrManager::controlFileName(const VersionInfo& information, ControlFileKind kind, const std::string& version,
                                   std::string& relativeName, std::string& filesRoot, std::string& hash)
{
    std::string name;
    if (kind == ControlFileKind::delta)
    {
        const DeltaPtr delta = information.findDelta(version);
        if (!delta)
            throw InvalidDistr("No delta of version: " + version);
        name = controlFileLocalName(kind, version, information.currentVersion());
        filesRoot = delta->files;
        hash = delta->controlHash;
    }
    else
    {
        name = controlFileLocalName(kind, version);
        const DistrPtr distr = information.findDistr(version);
        if (!distr)
            throw InvalidDistr("No distribution of version: " + version);
        filesRoot = distr->files;
        // Commands take the last branch. A kind added to the enumeration later would also end up
        // with commandHash unless it gets its own case here.
        hash = kind == ControlFileKind::files     ? distr->controlHash
               : kind == ControlFileKind::deleted ? distr->deletedControlHash
                                                  : distr->commandHash;
    }
    // Registered before it is known whether a download is needed, so a control file reused from an
    // earlier run also survives cleanupMetadata.
    keepNames_.insert(name);
    relativeName = metadataFolderName_ + name;
}

// Uses the kept copy when the cache confirms its hash, otherwise fetches, verifies and keeps a new
// one. A commands file is only brought to disk: it is never parsed here, and the file argument
// stays as it was.
void DistrManager::readControlFile(ControlFile& file, const VersionInfo& information, ControlFileKind kind,
                                   const std::string& version)
{
    std::string relativeName;
    std::string filesRoot;
    std::string hash;
    controlFileName(information, kind, version, relativeName, filesRoot, hash);
    const std::string kept = Utilities::joinCheckedPath(destinationFolder_, relativeName);
    // The cache record alone is not enough: the file may have been deleted since it was recorded.
    if (cache_->has(relativeName, hash) && fileExists(kept))
    {
        if (kind != ControlFileKind::commands)
            file.load(kept);
        return;
    }
    // Without a published hash the control file is treated as absent, and file keeps the content
    // the caller gave it, so a fresh object simply has no entries. Going on would make verifyFile
    // skip its comparison.
    if (hash.empty())
        return;
    LocalFilePtr fetched;
    {
        SecureScope secure(secureDownload_);
        fetched = verifyFile(filesRoot, controlFileSourceName(kind) + ".7z", hash, true);
    }
    keepFetchedFile(fetched, relativeName, hash);
    if (kind != ControlFileKind::commands)
        file.load(kept);
}

// The hash is that of the unpacked content, so the check comes after decompression. With unpack
// set, "adapter.exe.7z" is downloaded under that name and the result is "adapter.exe.7z.unzipped",
// both in the temporary folder.
LocalFilePtr DistrManager::verifyFile(const std::string& filesRoot, const std::string& name, const std::string& hash,
                                      bool unpack)
{
    auto file = std::make_shared<LocalFile>(temporaryFolder_ + name, false);
    download(onRoot(filesRoot, name), file->path());
    // An empty download is not handed to the decompressor; it is hashed as it stands.
    if (unpack && hostFileSizeOrZero(file->path()) > 0)
    {
        // Metadata is not part of the sized Extract task, so its bytes must not reach a progress
        // observer.
        decompressor_.setObserver(nullptr);
        decompressor_.decompressFile(file->path(), file->path() + ".unzipped");
        file = std::make_shared<LocalFile>(file->path() + ".unzipped", true);
    }
    std::string sha1;
    sha1OfFile(file->path(), sha1, nullptr);
    if (!hash.empty() && sha1 != hash)
        throw SHA1CheckError("SHA1 verification failed for the file: " + name);
    return file;
}

// Builds the state the rest of the run works from: versionInfo_, files_, packs_, deltas_, the
// stage channel and the stage sizes. It has to finish before the cache refresh, the pack decision
// and the stages, which all read these members.
void DistrManager::prepare()
{
    versionInfo_.load(loadVersionInfo(source_));
    DistrPtr environment;
    // An environment sits on top of a base distribution. Its own entry is set aside, source_ is
    // moved to the base location, and the base version information replaces the one just loaded.
    if (versionInfo_.isEnvironment())
    {
        environment = versionInfo_.currentDistr();
        LOG_INFO(logger(), "Detected environment is: " << environment->env);
        source_ = parentOfSegment(source_, environment->env);
        VersionInfo base;
        base.load(loadVersionInfo(source_));
        versionInfo_ = base;
    }
    LOG_INFO(logger(), "Version info location: " << source_);
    LOG_INFO(logger(), "Distribution version:  " << versionInfo_.currentVersion());
    // The assignment above discarded the environment's entry, so it is put back here, before
    // resolveFiles and the loop over the distributions.
    if (environment)
        versionInfo_.addDistr(environment);
    // Later steps, prepareAdapter among them, dereference currentDistr() without a test of their
    // own and rely on this one.
    if (!versionInfo_.currentDistr())
        throw InvalidDistr("The version information names no distribution.");
    versionInfo_.resolveFiles(source_);

    for (const DistrPtr& distr : versionInfo_.distributions())
    {
        ControlFile control;
        readControlFile(control, versionInfo_, ControlFileKind::files, distr->version);
        LOG_INFO(logger(), "Distribution files: " << distr->files);
        const int root = RootStorage::instance().map(distr->files, true);
        for (const auto& item : control.entries())
        {
            const ControlEntryPtr& entry = item.second;
            // Set before entry->rootPath() is used below; applyPatch refuses an entry whose index
            // is still -1.
            entry->rootIndex = root;
            files_.add(entry, true);
            const std::string key = packName(*entry);
            // A reference into the map: a new key yields a null pointer, and assigning through it
            // stores the new pack in packs_.
            PackContentPtr& pack = packs_[key];
            if (!pack)
            {
                pack = std::make_shared<PackContent>();
                pack->source = onRoot(entry->rootPath(), entry->container);
                // Named after the full source: a pack of another version never passes for it.
                std::string sourceHash;
                sha1OfText(pack->source, sourceHash);
                pack->localPath = temporaryFolder_ + sourceHash + ".pack";
            }
            // Counts the whole content of the pack, installed or not. decidePacks later compares
            // the missing part with this total.
            pack->totalSize += entry->size;
            pack->itemCount += 1;
        }
        // Compares object identity, not versions. The items collected here are the ones
        // removeDeletedItem shields from the base distribution's deleted list.
        if (distr == environment)
        {
            for (const auto& item : control.entries())
                environmentItems_.insert(item.second);
        }
    }

    std::string installed;
    if (InstalledVersion::read(metadataFolder_, installed))
    {
        LOG_INFO(logger(), "Current installed version: " << installed);
        buildDeltaList(installed);
    }
    else
    {
        LOG_INFO(logger(), "No previous version is detected");
    }
    if (deltas_.entries().empty())
        LOG_INFO(logger(), "Delta files: No delta");
    else
        LOG_INFO(logger(), "Delta files are available");

    const std::string currentVersion = versionInfo_.currentVersion();
    if (!versionInfo_.currentDistr()->commandHash.empty())
    {
        ControlFile scratch;
        // The call is made for its side effect, a verified commands file in the metadata folder;
        // scratch stays empty.
        readControlFile(scratch, versionInfo_, ControlFileKind::commands, currentVersion);
    }
    const std::string adapter = prepareAdapter();
    stageChannel_ = makeStageChannel(adapter);
    stageChannel_->setStages(files_.entries());
    if (adapter.empty())
        LOG_INFO(logger(), "Single staged distribution.");
    else
        LOG_INFO(logger(), "Multi-staged distribution. Stages: " << stageChannel_->lastStageNumber());
    // One slot more than the last stage number, so a stage number indexes the vector directly:
    // three stages give slots 0 to 3.
    stageSizes_.assign(stageChannel_->lastStageNumber() + 1, StageSize());
}

// Collects the delta entries that lead from the installed versions to the new one. Each
// distribution of the new version has its own version information, which is searched for a delta
// from each installed dependency. Where none is published, the items are left to the packs and
// single entries.
void DistrManager::buildDeltaList(const std::string& installedVersion)
{
    if (installedVersion == versionInfo_.currentVersion())
    {
        LOG_INFO(logger(), "Installed version is identical with the new version");
        return;
    }
    LOG_INFO(logger(), "Building list of delta entries...");
    std::vector<std::string> versions;
    readInstalledDependencies(installedVersion, versions);
    for (const DistrPtr& distr : versionInfo_.distributions())
    {
        VersionInfo own;
        own.load(loadVersionInfo(distr->files));
        own.resolveFiles(Utilities::toDirectoryUrlOrPath(distr->files));
        for (const std::string& version : versions)
        {
            const DeltaPtr delta = own.findDelta(version);
            if (!delta)
                continue;
            ControlFile control;
            readControlFile(control, own, ControlFileKind::delta, version);
            LOG_INFO(logger(), "Delta '" << version << "' from '" << delta->files << "' is analyzed");
            const int root = RootStorage::instance().map(delta->files, true);
            for (const auto& item : control.entries())
            {
                const ControlEntryPtr& entry = item.second;
                const ControlEntryPtr target = fileEntry(entry->pathIndex);
                // An entry is dropped when the new version has no file at that path, or when the
                // wanted file equals the delta's base and so needs no change.
                if (target && target->sha1 != entry->baseSha1)
                {
                    entry->rootIndex = root;
                    entry->stage = target->stage;
                    deltas_.add(entry, true);
                }
            }
        }
    }
    LOG_INFO(logger(), "Build of delta entries is completed");
}

// Finds the installed release next to the new one by swapping the version segment in source_: a
// source ending in "2.0" with 1.5 installed becomes one ending in "1.5". A failure caught here is
// only logged, since deltas are an optional saving.
void DistrManager::readInstalledDependencies(const std::string& installedVersion, std::vector<std::string>& versions)
{
    const std::string root = replaceLastSegment(source_, versionInfo_.currentVersion(), installedVersion);
    versions.clear();
    try
    {
        VersionInfo installed;
        installed.load(loadVersionInfo(root));
        for (const DistrPtr& distr : installed.distributions())
            versions.push_back(distr->version);
        return;
    }
    catch (const Poco::Exception& e)
    {
        // Poco::Exception derives from std::exception, so its handler has to come first to be
        // reached.
        LOG_WARNING(logger(), "Failed to retrive installed version dependencies: " << e.displayText());
    }
    catch (const std::exception& e)
    {
        LOG_WARNING(logger(), "Failed to retrive installed version dependencies: " << e.what());
    }
    // Replaces whatever was gathered before the failure, leaving the installed version as the
    // single candidate for deltas.
    versions.assign(1, installedVersion);
}

// Returns the path of the verified adapter, or an empty string when none is published, which
// prepare logs as a single staged distribution. The name follows the destination folder: "My Game"
// gives "adapter-my-game.exe".
std::string DistrManager::prepareAdapter()
{
    const std::string hash = versionInfo_.currentDistr()->adapterHash;
    if (hash.empty())
        return std::string();
    std::string folder = lastSegment(destinationFolder_);
    std::replace(folder.begin(), folder.end(), ' ', '-');
    folder = platform::asciiLower(folder);
    const std::string name = "adapter-" + folder + ".exe";
    checkItemName(name, "adapter name");
    keepNames_.insert(name);
    const std::string relativeName = metadataFolderName_ + name;
    const std::string target = Utilities::joinCheckedPath(destinationFolder_, relativeName);
    if (!(cache_->has(relativeName, hash) && fileExists(target)))
    {
        LocalFilePtr fetched = verifyFile(versionInfo_.currentDistr()->files, "adapter.exe.7z", hash, true);
        keepFetchedFile(fetched, relativeName, hash);
    }
    // The exact file that will run must have the published hash, whatever the cache says.
    std::string sha1;
    sha1OfFile(target, sha1, nullptr);
    if (sha1 != hash)
    {
        // Dropping the record makes the next run download the adapter again instead of reusing the
        // bad copy.
        cache_->remove(relativeName);
        throw SHA1CheckError("SHA1 verification failed for the file: " + name);
    }
    const std::string host = platform::hostPath(target);
    struct stat status
    {};
    // st_mode also carries the file type, which the mask removes before the owner's execute bit is
    // added: 0644 becomes 0744. A failure of either call is not reported.
    if (::stat(host.c_str(), &status) == 0)
        ::chmod(host.c_str(), (status.st_mode & 07777) | S_IXUSR);
    return target;
}

} // namespace Patcher
