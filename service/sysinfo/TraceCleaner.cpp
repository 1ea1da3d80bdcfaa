/*
 * Removes the files an earlier installation left in its folder, on a thread of its own that the
 * constructor starts. The folder's name comes from a registry value, which also serves as the
 * reminder that work is left: it is deleted only after a pass without failures. A pass that could
 * not delete some file is repeated after a wait, until it succeeds or stop() is called. An
 * exception ends the thread with a log entry and leaves the value, so the next TraceCleaner begins
 * again.
 */
#include "service/sysinfo/TraceCleaner.h"

#include "common/ExceptionText.h"
#include "common/HeldFolder.h"
#include "common/Log.h"
#include "platform/ModulePath.h"
#include "platform/PageThread.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace service {

const char* const TraceCleaner::kRegistryKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel Systems\\zelvo";
const char* const TraceCleaner::kValueName = "PrevInstallDir";

namespace {

// Closing the stream also closes the descriptor that fdopendir took over.
struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Takes the error as an argument, so a caller can save errno before a cleanup call changes it.
std::runtime_error systemError(const std::string& what, int error)
{
    return std::runtime_error(what + ": " + std::strerror(error));
}

// Only a value that is not found counts as "no previous folder". The key is opened outside the
// try, so a failure there reaches run() and is logged.
std::string readPreviousFolder()
{
    platform::RegistryKey key(TraceCleaner::kRegistryKey, true);
    try
    {
        return key.getString(TraceCleaner::kValueName);
    }
    catch (const Poco::NotFoundException&)
    {
        return "";
    }
}

} // namespace

// Names are compared exactly, including case. A file that is not listed stays, and so does the
// folder that holds it.
const std::vector<std::string>& TraceCleaner::traceNames()
{
    static const std::vector<std::string> names = {
        "zelvo-cert-tool.exe", "zelvo-launcher.exe", "zelvo-service.exe", "zelvo-service.properties",
        "zelvoupdater.exe", "zelvoupdater.properties", "zelvoupdater_uninstall.log", "zelvo-tray.exe", "zelvo-ui.exe",
        "zelvo-chrome-host.exe", "tolvane.exe", "com.zelvo.connector.json", "zelvo_install.log", "qivUpdater.dll",
        "libeay32.dll", "msvcp100.dll", "msvcr100.dll", "msvcp110.dll", "msvcr110.dll", "msvcp120.dll", "msvcr120.dll",
        "nppluginzelvo.dll", "PocoCrypto.dll", "PocoFoundation.dll", "PocoNet.dll", "PocoNetSSL.dll", "PocoUtil.dll",
        "PocoXML.dll", "ssleay32.dll", "sys-info.dat", "rootcert.ca", "events.dat", "zelvoupdater-vav.log",
        // The same programs as this host builds them.
        "zelvo-service", "libqivUpdater.so"};
    return names;
}

TraceCleaner::TraceCleaner(const Options& options) : LogSource("traceCleaner"), _options(options)
{
    if (_options.ownFolder.empty())
        _options.ownFolder = Poco::Path(platform::getModuleHostPath()).parent().toString();
    // Started last, because run() reads _options, and in the body, where the members are already
    // constructed whatever their order in the class.
    _thread = std::thread([this] { run(); });
}

TraceCleaner::~TraceCleaner()
{
    stop();
}

// Can be called again, as the destructor does, since a joined thread is no longer joinable. A pass
// under way is finished first: _stopped is looked at only between passes.
void TraceCleaner::stop()
{
    _stopped = true;
    {
        // Set under the mutex: otherwise the notification could fall between the waiter's check
        // and its sleep, and stop() would wait out the whole retry time.
        std::lock_guard<std::mutex> lock(_wakeMutex);
        _woken = true;
    }
    _wakeUp.notify_all();
    if (_thread.joinable())
        _thread.join();
}

// Returns after retryWait or as soon as stop() has set _woken, even if that happened before the
// wait began. The caller's loop then checks _stopped to learn which it was.
void TraceCleaner::waitForWakeUp()
{
    std::unique_lock<std::mutex> lock(_wakeMutex);
    _wakeUp.wait_for(lock, _options.retryWait, [this] { return _woken; });
    _woken = false;
}

void TraceCleaner::run()
{
    platform::nameThread("zelvo-traces");
    // An exception that left the thread's function would terminate the process.
    try
    {
        clean(readPreviousFolder());
    }
    catch (...)
    {
        LOG_ERROR(logger(), common::currentExceptionText({"exception: ", "exception: ", "unknown exception."}));
    }
}

// Compares device and inode instead of paths, so another spelling or a link to the same folder is
// recognised too.
bool TraceCleaner::isOwnFolder(const struct stat& folder) const
{
    struct stat own
    {};
    return ::stat(_options.ownFolder.c_str(), &own) == 0 && own.st_dev == folder.st_dev && own.st_ino == folder.st_ino;
}

bool TraceCleaner::isOwnFolderNamed(const std::string& path) const
{
    struct stat folder
    {};
    return ::stat(platform::hostPath(path).c_str(), &folder) == 0 && isOwnFolder(folder);
}

// Failed passes are repeated, but an exception from cleanOnce leaves the loop. When the folder is
// the service's own, the registry value stays.
void TraceCleaner::clean(const std::string& previous)
{
    if (previous.empty())
        return;
    if (isOwnFolderNamed(previous))
    {
        LOG_INFO(logger(), "Previous installation directory is this service's own: " << previous);
        return;
    }
    LOG_INFO(logger(), "Previous installation directory is discovered: " << previous);
    while (!_stopped)
    {
        const Pass pass = cleanOnce(previous);
        if (pass == Pass::OwnFolder)
            return;
        if (pass == Pass::Done)
        {
            // Last, after the deletions: a stop or an error before this point keeps the folder's
            // name for the next start.
            platform::RegistryKey(kRegistryKey).deleteValue(kValueName);
            LOG_INFO(logger(), "All traces are removed.");
            return;
        }
        LOG_WARNING(logger(), "Failed to delete some traces. Scheduled another try.");
        waitForWakeUp();
    }
}

TraceCleaner::Pass TraceCleaner::cleanOnce(const std::string& previous)
{
    // Root deletes only in the folder the walk held: root's or the user's all the way, no link
    // below the drive followed, so no one else can lead the deletions elsewhere.
    const Utilities::FolderUser user = _options.folderUser ? _options.folderUser() : Utilities::FolderUser{};
    const Utilities::HeldFolder held =
        Utilities::holdFolder(previous, Utilities::MissingFolders::Refuse, logger(), Utilities::FolderUse::Run, user);
    if (!held)
        throw std::runtime_error("Cannot list " + previous + ": " + held.reason());
    // A second descriptor for the same folder, because closedir will close this one while held
    // still needs its own for removeEmpty. Opening "." relative to it avoids walking the path
    // again.
    const int descriptor = ::openat(held.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        throw systemError("Cannot list " + previous, errno);
    DirHandle dir(::fdopendir(descriptor));
    if (!dir)
    {
        // When fdopendir fails the descriptor still belongs to this function, and close may
        // overwrite errno.
        const int error = errno;
        ::close(descriptor);
        throw systemError("Cannot list " + previous, error);
    }
    // The folder as opened now: a swap for the service's own folder since the first look
    // deletes nothing.
    struct stat folder
    {};
    if (::fstat(descriptor, &folder) != 0 || isOwnFolder(folder))
    {
        LOG_INFO(logger(), "Previous installation directory is this service's own: " << previous);
        return Pass::OwnFolder;
    }

    const std::vector<std::string>& names = traceNames();
    // Counts what was found, including folders and unlisted files, to tell at the end whether the
    // deletions emptied the folder.
    std::size_t entries = 0;
    std::size_t deletions = 0;
    bool failed = false;
    while (const dirent* entry = ::readdir(dir.get()))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info
        {};
        // A link is judged as a link, so deleting it leaves its target alone.
        if (::fstatat(descriptor, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        ++entries;
        const bool deletable = S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
        if (!deletable || std::find(names.begin(), names.end(), name) == names.end())
            continue;
        // Only for the log; the deletion uses the bare name and the descriptor. The caller has
        // ruled out an empty previous, which back() needs.
        const std::string path = previous + (previous.back() == '\\' ? "" : "\\") + name;
        LOG_INFO(logger(), "Deleting file: " << path);
        // The flag 0 makes unlinkat refuse a folder, should one have taken the name since the
        // check.
        if (::unlinkat(descriptor, name.c_str(), 0) == 0)
            ++deletions;
        else
        {
            LOG_WARNING(logger(), "exception: Cannot delete " << path << ": " << std::strerror(errno));
            failed = true;
        }
    }
    // One failure does not end the loop, so the next pass finds only what could not be deleted.
    if (failed)
        return Pass::Failed;
    // With 5 entries and 3 deletions the folder stays and the pass is still Done; with 3 and 3, or
    // none at all, the folder goes too.
    if (entries == deletions)
    {
        if (const int error = held.removeEmpty())
            throw systemError("Cannot remove " + previous, error);
    }
    return Pass::Done;
}

} // namespace service
