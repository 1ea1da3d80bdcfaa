// Runs of the distribution's commands file and the uninstall.
#include "updater/distribution/DistrManager.h"

#include "common/DirectoryListing.h"
#include "common/FileOperations.h"
#include "common/InterruptionToken.h"
#include "common/Log.h"
#include "common/UrlOrPath.h"
#include "platform/Paths.h"
#include "updater/app/Task.h"
#include "updater/distribution/Commands.h"
#include "updater/distribution/StreamCopy.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Thread.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace Patcher {

namespace {

// The mask drops the file type bits that stat returns and keeps the permissions, so 0644 becomes
// 0744. If stat fails, the mode is left as it is.
void makeOwnerExecutable(const std::string& path)
{
    const std::string host = platform::hostPath(path);
    struct stat status
    {};
    if (::stat(host.c_str(), &status) == 0)
        ::chmod(host.c_str(), (status.st_mode & 07777) | S_IXUSR);
}

// Any name other than the two tested gives Cleanup, so a new kind of command needs its own test
// before the last line.
CommandPtr makeCommand(const std::string& which, const std::string& path, const std::string& folder,
                       InterruptionToken* token)
{
    if (which == "pre-update")
        return std::make_shared<PreUpdate>(path, folder, token);
    if (which == "post-update")
        return std::make_shared<PostUpdate>(path, folder, token);
    return std::make_shared<Cleanup>(path, folder, token);
}

const char* const kModifiedWarning =
    "Commands file external modification is detected!!! Commands will not be executed.";

// Folders of a relative path, the path's own first, up to the top ("a\b\" gives "a\b\", "a\").
void addWithParents(const std::string& folder, std::set<std::string>& folders)
{
    std::string current = folder;
    while (!current.empty())
    {
        // Names are stored without trailing separators, since depth counts separators and "a\b\"
        // would otherwise rank one level too deep. That path is trimmed to "a\b", then cut to "a",
        // and then the loop ends.
        while (!current.empty() && platform::isSeparator(current.back()))
            current.pop_back();
        if (current.empty())
            break;
        folders.insert(current);
        const std::string::size_type separator = current.find_last_of("\\/");
        current = separator == std::string::npos ? std::string() : current.substr(0, separator);
    }
}

// Counts separators, so "a" gives 0 and "a\b\c" gives 2.
std::size_t depth(const std::string& folder)
{
    return static_cast<std::size_t>(
        std::count_if(folder.begin(), folder.end(), [](char c) { return platform::isSeparator(c); }));
}

// rmdir only: a folder that still holds anything stays.
void removeIfEmpty(const std::string& path)
{
    try
    {
        ::rmdir(platform::hostPath(path).c_str());
    }
    catch (const Poco::Exception&)
    {
    }
}

} // namespace

// Sets path and hash only when it returns true. The expected hash comes from the version info copy
// kept in the metadata folder, loaded into a scratch object so that versionInfo_ stays unchanged.
bool DistrManager::checkCommandsFile(std::string& path, std::string& hash)
{
    std::string version = versionInfo_.currentVersion();
    // Without a current version in versionInfo_, the version recorded in the metadata folder is
    // used; if there is none either, there is nothing to run.
    if (version.empty() && !InstalledVersion::read(metadataFolder_, version))
        return false;
    const std::string file =
        Utilities::joinCheckedPath(destinationFolder_, metadataFolderName_ + ".qiv.cmd." + version + ".control.txt");
    if (!fileExists(file))
        return false;
    VersionInfo scratch;
    try
    {
        scratch.load(metadataFolder_ + versionInfoCopyName(version));
    }
    catch (...)
    {
        LOG_ERROR(logger(), "Unable to perform commands file signature verification.");
        return false;
    }
    const DistrPtr distr = scratch.currentDistr();
    std::string sha1;
    sha1OfFile(file, sha1, nullptr);
    // A distribution that gives no command hash is treated like a mismatch, because there is
    // nothing to check the file against.
    if (distr && !distr->commandHash.empty() && sha1 == distr->commandHash)
    {
        path = file;
        hash = distr->commandHash;
        return true;
    }
    LOG_WARNING(logger(), kModifiedWarning);
    return false;
}

void DistrManager::runCommand(const std::string& which)
{
    std::string file;
    std::string hash;
    if (!checkCommandsFile(file, hash))
        return;
    // The copy goes directly into the game folder under the control file's own name plus ".cmd":
    // version 1.2 gives ".qiv.cmd.1.2.control.txt.cmd".
    const std::string target = destinationFolder_ + Poco::Path(platform::hostPath(file)).getFileName() + ".cmd";
    LocalFile copy(target, true);
    copyFile(file, target);
    // The bytes that run are the copy's: they must have the published hash.
    std::string sha1;
    sha1OfFile(target, sha1, nullptr);
    // The earlier check covered the metadata file, which could have changed before it was copied,
    // so the copy is compared again before it becomes executable.
    if (sha1 != hash)
    {
        LOG_WARNING(logger(), kModifiedWarning);
        return;
    }
    makeOwnerExecutable(target);
    CommandPtr command = makeCommand(which, target, destinationFolder_, token_);
    // A non-zero exit code is only logged, so the calling run goes on; uninstall, for one, still
    // removes the files.
    const int exitCode = command->run();
    if (exitCode != 0)
        LOG_WARNING(logger(), "Command \"" << command->name() << "\" from \"" << target << "\" exit with errors");
    else
        LOG_INFO(logger(), "Command \"" << command->name() << "\" from \"" << target << "\" successfully executed");
}

void DistrManager::uninstall(InterruptionToken& token)
{
    token_ = &token;
    // Must run before the deletions below, because the commands file and the version info that
    // verifies it are in the metadata folder.
    runCommand("cleanup");
    Task* uninstallTask = createTask(TaskType::Uninstall);
    // The total is the cache's size, and onCacheEntry later adds up the entries towards it.
    uninstallTask->start(cache_->totalSize(), 0, destinationFolder_);
    uninstallTask->resume();
    std::set<std::string> folders;
    cache_->removeAllFiles(folders, this);
    Utilities::tryDeleteFolder(temporaryFolder_, &deletionPolicy_);
    Utilities::tryDeleteFolder(metadataFolder_, &deletionPolicy_);
    pendingPacks_->clear();
    removeEmptiedFolders(folders);

    DirectoryListing listing(destinationFolder_, true);
    if (!listing.files().empty())
    {
        // Files still listed get half a second to disappear, and the second listing decides.
        Poco::Thread::sleep(500);
        LOG_NOTICE(logger(), "Rechecking for remaining files");
        listing.refresh();
    }
    if (!listing.files().empty())
    {
        LOG_WARNING(logger(), "Unidentified files are: ");
        for (const std::string& file : listing.files())
            LOG_WARNING(logger(), "File: " << file);
        LOG_NOTICE(logger(), "Several files are not deleted");
    }
    else
    {
        // No files are left, so what remains is empty folders, including ones the cache never
        // named. They go first, because the game folder itself can only be removed once it is
        // empty.
        std::set<std::string> empty;
        for (const std::string& folder : listing.directories())
            addWithParents(folder, empty);
        removeEmptiedFolders(empty);
        removeIfEmpty(destinationFolder_);
    }
    LOG_INFO(logger(), "Distribution uninstalled successfully.");
}

// Adds the parents of each folder and removes the deepest first, since rmdir fails on a folder
// that still has a subfolder. From "a\b\c" the order is "a\b\c", "a\b", "a"; if "a\b" holds a
// foreign file, it stays and so does "a".
void DistrManager::removeEmptiedFolders(const std::set<std::string>& folders)
{
    std::set<std::string> all;
    for (const std::string& folder : folders)
        addWithParents(folder, all);
    std::vector<std::string> ordered(all.begin(), all.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    for (const std::string& folder : ordered)
        removeIfEmpty(Utilities::joinCheckedPath(destinationFolder_, folder));
}

} // namespace Patcher
