/*
 * Fetches the service's installer in the background, checks its signature and starts it once the
 * service is idle. The constructor prepares the folder and starts a thread that runs Download,
 * Verification and Launch in that order. runStage() turns an exception into a failed stage, counts
 * it and waits, after which the next pass begins again at Download. A launch succeeds when a stop
 * request arrives while the updater waits for it, since the started installer is expected to bring
 * the service down. The waits share _mutex and _condition with stop(), which interrupts them and
 * then joins the thread.
 */
#include "service/host/AutoUpdater.h"

#include "common/ExceptionText.h"
#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/Singleton.h"
#include "downloader/GDownloader.h"
#include "platform/FileVersion.h"
#include "platform/Folders.h"
#include "platform/PageThread.h"
#include "platform/Paths.h"
#include "platform/SpecialFolders.h"
#include "service/games/ActingUser.h"
#include "service/games/ProcessLaunch.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace service {

namespace {

const char* const kFallbackName = "zelvo-installer";
const long kIdlePollSeconds = 10;
// Counted over the whole life of the updater, not in a row. Failed downloads and launches have no
// such limit.
const int kVerificationAttempts = 3;

const char* stageName(int stage)
{
    switch (stage)
    {
    case AutoUpdater::Download:
        return "Download";
    case AutoUpdater::Verification:
        return "Verification";
    case AutoUpdater::Launch:
        return "Launch";
    default:
        return "Unknown";
    }
}

// True for a name that stays one path component under both Windows and POSIX rules. Bytes are
// compared as unsigned, so those from 0x80 up, as in UTF-8 names, are not mistaken for control
// characters.
bool isPlainName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const unsigned char c : name)
    {
        if (c < 0x20 || c == 0x7F || c == '\\' || c == ':' || c == '/')
            return false;
    }
    return true;
}

// The host path of root's own self-update folder, made or narrowed to 0755 and the service's.
// The root service writes only into a folder of its own: a user's Temp could hold a link.
std::string makeSelfUpdateFolder(const std::string& windowsPath)
{
    const std::string folder = platform::hostPath(windowsPath);
    const int error = platform::makeMachineFolders(folder, 0755);
    if (error != 0)
        throw std::runtime_error("Failed to create folder '" + folder + "': " + std::strerror(error));
    struct stat info
    {};
    // lstat does not follow a link, so a link in the folder's place fails the directory test. The
    // mode is set after type and owner are known, because a folder that already existed may have
    // had a wider one.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || ::chmod(folder.c_str(), 0755) != 0)
        throw std::runtime_error("The folder '" + folder + "' is not a folder of the service");
    return folder;
}

// A file that is not there is no failure: callers also use this for files that may not have been
// fetched yet.
void removeQuietly(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        LOG_WARNING(Poco::Logger::get("autoUpdator"),
                    "Failed to delete file '" << path << "', Details: " << std::strerror(errno));
}

} // namespace

std::string installerFileName(const std::string& url)
{
    std::string path;
    try
    {
        path = Poco::URI(url).getPath();
    }
    catch (const Poco::Exception&)
    {
        return kFallbackName;
    }
    // The last path component, without the query: "/a/setup.bin?x=1" gives "setup.bin". A path
    // ending in a slash leaves an empty name, which the fallback replaces.
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return isPlainName(name) ? name : kFallbackName;
}

std::string selfUpdateFolder()
{
    std::string programData;
    if (platform::getFolderPath(platform::CSIDL_COMMON_APPDATA, programData) != platform::S_OK_RESULT)
        programData = "C:\\ProgramData";
    return programData + "\\zelvo\\SelfUpdate";
}

// A missing key gives the default without a log line; a negative or unreadable value gives it with
// one. Zero is accepted and means no wait.
long selfUpdateSeconds(const Poco::Util::AbstractConfiguration& configuration, const std::string& key,
                       long defaultValue, Poco::Logger& logger)
{
    try
    {
        const int seconds = configuration.getInt(key, static_cast<int>(defaultValue));
        if (seconds >= 0)
            return seconds;
        LOG_ERROR(logger, key << ": " << seconds << " is not a number of seconds; " << defaultValue << " is used");
    }
    catch (const std::exception& e)
    {
        // For a framework exception what() gives just its general name, while displayText() adds
        // the details.
        const auto* framework = dynamic_cast<const Poco::Exception*>(&e);
        LOG_ERROR(logger, key << ": " << (framework ? framework->displayText() : e.what()) << "; " << defaultValue
                              << " is used");
    }
    return defaultValue;
}

AutoUpdater::AutoUpdater(const std::string& installerUrl, const std::string& availableVersion, IdlePredicate isIdle,
                         Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration)
    : _logger(Poco::Logger::get("autoUpdator"))
    , _isIdle(std::move(isIdle))
    , _availableVersion(availableVersion)
    , _installerUrl(installerUrl)
    , _configuration(std::move(configuration))
{
    _failures[Download] = 0;
    _failures[Verification] = 0;
    _failures[Launch] = 0;
    LOG_INFO(_logger, "Auto updater created.");
    platform::assertMayWait("the self-updater's folder");
    _installerPath = makeSelfUpdateFolder(selfUpdateFolder()) + "/" + installerFileName(_installerUrl);
    LOG_INFO(_logger, "Installer will be downloaded at: " << _installerPath);
    // Started last, because the thread uses the members set above. If making the folder throws,
    // there is no thread yet that would need joining.
    _thread = std::thread([this] { threadEntry(); });
}

AutoUpdater::~AutoUpdater()
{
    // The thread uses this object and has to be joined before the members go; destroying a
    // joinable std::thread would end the process.
    stop();
    LOG_INFO(_logger, "Auto updater destroyed.");
}

void AutoUpdater::stop()
{
    {
        // The token is set under the mutex that waiters hold while they test it. Without that, a
        // stop could fall between a waiter's test and its sleep, and the wait would run its full
        // time.
        std::lock_guard<std::mutex> lock(_mutex);
        _token.interrupt();
    }
    _condition.notify_all();
    // Makes a second call harmless, as when the destructor follows an explicit stop().
    if (!_thread.joinable())
        return;
    _thread.join();
    // The updater's thread has ended by now, so its counters can be read without a lock.
    for (const int stage : {Download, Verification, Launch})
    {
        if (_failures[stage] > 0)
            LOG_INFO(_logger, stageName(stage) << " failed " << _failures[stage] << " times.");
    }
}

// Nothing may escape from here: an exception leaving a thread's function terminates the process.
void AutoUpdater::threadEntry()
{
    platform::nameThread("zelvo-selfupd");
    try
    {
        runPasses();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(_logger, "exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(_logger, "unknown exception");
    }
}

void AutoUpdater::runPasses()
{
    while (!_token.isInterrupted())
    {
        // A failed stage skips those after it, and the next pass starts again at Download, which
        // keeps a local installer that is still current.
        if (runStage(Download) && runStage(Verification) && runStage(Launch))
        {
            LOG_INFO(_logger, "Autoupdate initiated successfully.");
            return;
        }
        if (_failures[Verification] >= kVerificationAttempts)
        {
            LOG_ERROR(_logger, "Verification failed " << _failures[Verification] << " times.");
            break;
        }
    }
    // Reached after a stop request as well as after too many failed verifications.
    LOG_ERROR(_logger, "Auto update stopped internally");
}

// Returns true when the stage succeeded. A stage that is not begun because of a stop counts as no
// failure.
bool AutoUpdater::runStage(int stage)
{
    if (_token.isInterrupted())
        return false;
    bool succeeded = false;
    try
    {
        switch (stage)
        {
        case Download:
            succeeded = downloadInstaller();
            break;
        case Verification:
            succeeded = verifyInstaller();
            break;
        case Launch:
            succeeded = launchInstaller();
            break;
        default:
            throw std::logic_error("Invalid stage value. Development issue.");
        }
    }
    catch (...)
    {
        logError(common::currentExceptionText("Unknown exception was thrown."));
    }
    if (succeeded)
        return true;

    int counted = stage;
    // A signature that fails again just before the start counts as a failed verification: it adds
    // to that limit and has the files deleted.
    if (stage == Launch && _recheckFailed)
        counted = Verification;
    _recheckFailed = false;
    // After any other launch failure the installer stays, so the next pass may not need to
    // download it again.
    if (counted != Launch)
        deleteInstaller();
    ++_failures[counted];
    // Taken only now, because launchInstaller() locks the same mutex itself and has let go of it
    // by the time it returns or throws.
    std::unique_lock<std::mutex> lock(_mutex);
    waitUnlessStopped(lock, selfUpdateSeconds(*_configuration, "auto.update.waitToRetry", 600, _logger));
    return false;
}

bool AutoUpdater::downloadInstaller()
{
    // The signature is small and always fetched anew, so that it matches what is checked.
    const bool current = isLocalInstallerCurrent();
    std::string scheme;
    try
    {
        scheme = Poco::toLower(Poco::URI(_installerUrl).getScheme());
    }
    catch (const Poco::Exception&)
    {
    }
    // A URL that does not parse leaves the scheme empty and is refused here too. The check also
    // applies when the local installer is current, since the signature is still fetched.
    if (scheme != "https")
        throw std::runtime_error("The installer is fetched over https only: " + _installerUrl);

    DownloadOptions options(Singleton<GDownloader>::instance().defaultOptions());
    options.setConnectionCount(1);
    // Lets stop() interrupt a running transfer, which does not wait on _condition.
    options.setInterruptionToken(&_token);
    if (!current)
    {
        LOG_INFO(_logger, "Starting installer download...");
        Singleton<GDownloader>::instance().download(_installerUrl, _installerPath, nullptr, &options);
    }
    fetchSignature(options);
    if (::chmod(_installerPath.c_str(), 0755) != 0)
        throw std::runtime_error("Failed to make '" + _installerPath + "' executable: " + std::strerror(errno));
    if (!current)
        LOG_INFO(_logger, "Installer downloaded.");
    return true;
}

void AutoUpdater::fetchSignature(const DownloadOptions& options)
{
    const std::string signature = _installerPath + ".sig";
    // The old signature goes first, so that a server without one does not leave the previous file
    // to be checked against this installer.
    removeQuietly(signature);
    try
    {
        Singleton<GDownloader>::instance().download(_installerUrl + ".sig", signature, nullptr, &options);
    }
    catch (const DlError& e)
    {
        // An installer without a signature is one that fails verification, not a failed download.
        if (e.code() != 404 && e.code() != 410)
            throw;
        LOG_WARNING(_logger, "The installer has no signature: " << e.displayText());
    }
}

bool AutoUpdater::isLocalInstallerCurrent()
{
    struct stat info
    {};
    if (_availableVersion.empty() || ::lstat(_installerPath.c_str(), &info) != 0)
        return false;
    std::uint16_t numbers[4] = {0, 0, 0, 0};
    std::string version;
    if (S_ISREG(info.st_mode) && platform::getFileVersion(_installerPath, numbers) == 0)
        version = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) + "."
                  + std::to_string(numbers[3]);
    if (version == _availableVersion)
        return true;
    LOG_WARNING(_logger, "Local installer version: " << version << ", available: " << _availableVersion);
    return false;
}

bool AutoUpdater::verifyInstaller()
{
    if (!sigVerificationSetting())
        LOG_WARNING(_logger, "auto.update.sigVerification is false: ignored, the installer's signature is checked");
    return signatureHolds();
}

// Only read for its warning: the signature is checked whatever it says.
bool AutoUpdater::sigVerificationSetting()
{
    try
    {
        return _configuration->getBool("auto.update.sigVerification", false);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(_logger, "auto.update.sigVerification: " << e.displayText() << "; false is used");
        return false;
    }
}

// Used twice, by the Verification stage and again right before the start.
bool AutoUpdater::signatureHolds()
{
    const bool trusted = common::verifyFileSignature(_installerPath);
    if (trusted)
        LOG_INFO(_logger, "Installer signature verified.");
    else
        LOG_ERROR(_logger, "Installer signature does not verify: " << _installerPath);
    return trusted;
}

bool AutoUpdater::launchInstaller()
{
    // Held through the idle question, the checks and the start, and released only inside the
    // waits. stop() therefore blocks until those steps are done, and _isIdle must not call stop()
    // itself.
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_token.isInterrupted())
    {
        if (!_isIdle())
        {
            waitUnlessStopped(lock, kIdlePollSeconds);
            // Goes back to the loop's condition, so a stop during the wait ends the stage without
            // starting anything.
            continue;
        }
        // The file may have changed since the Verification stage: check what is started. The
        // service's own work: for the session user it serves.
        const common::network::Asker user = common::network::servedSessionUser();
        const std::optional<Utilities::JudgedProgram> installer =
            Helper::JudgeProgram(_installerPath, service::folderUserOf(user));
        // The program is judged before its signature is checked, and that judged program, not the
        // path, is what gets started below.
        if (!installer || !signatureHolds())
        {
            // Tells runStage(), which sees only a failed stage, that the signature check and not
            // the start was the cause.
            _recheckFailed = true;
            throw std::runtime_error("The installer's signature no longer holds; not started.");
        }
        Helper::LaunchProcessAsUser(*installer, "/S", true, {}, {}, user);
        // True means that the stop request came in time. Otherwise the launch counts as failed,
        // the installer is kept, and another pass follows after the retry wait.
        if (waitUnlessStopped(lock, selfUpdateSeconds(*_configuration, "auto.update.waitForShutdown", 60, _logger)))
            return true;
        throw std::logic_error("No shutdown request received.");
    }
    return false;
}

void AutoUpdater::logError(const std::string& text)
{
    LOG_ERROR(_logger, text);
}

// Both go together, so that no signature outlasts the installer it was fetched for.
void AutoUpdater::deleteInstaller()
{
    removeQuietly(_installerPath);
    removeQuietly(_installerPath + ".sig");
}

// The caller must hold _mutex through lock. Returns true when a stop was requested, at once if
// that was already so, and false when the time ran out. Negative seconds count as zero.
bool AutoUpdater::waitUnlessStopped(std::unique_lock<std::mutex>& lock, long seconds)
{
    // A spurious wake-up neither ends a wait early nor passes for a stop.
    return _condition.wait_for(lock, std::chrono::seconds(seconds < 0 ? 0 : seconds),
                               [this] { return _token.isInterrupted(); });
}

} // namespace service
