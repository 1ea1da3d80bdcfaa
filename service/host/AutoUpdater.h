// service::AutoUpdater: the service's own update. When the game configuration offers a newer
// service, the message logic makes one; its thread fetches the offered installer (https only)
// and its detached signature "<URL>.sig" into the service's folder
// C:\ProgramData\zelvo\SelfUpdate\, checks the signature, waits until the idle predicate holds,
// checks the signature once more and starts the installer with "/S" in the user's session, then
// waits for the installer to stop the service. Failed stages are retried after a wait; three
// failed signature checks end it for good. The destructor stops and joins the thread.
// Settings are read on the thread inside its guard: a bad value is logged and its default
// holds, and no failure of the thread ends the service.
#pragma once

#include "common/InterruptionToken.h"

#include <Poco/AutoPtr.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class DownloadOptions;

namespace Poco {
class Logger;
namespace Util {
class AbstractConfiguration;
}
} // namespace Poco

namespace service {

// The installer's file name: the last segment of the URL's decoded path when it is a plain
// name (not empty, not "." or "..", no '\', ':' or control character), else "zelvo-installer".
std::string installerFileName(const std::string& url);

// The Windows path of the folder the installer is kept in.
std::string selfUpdateFolder();

// The self-update's number of seconds under key (0 or more). Never throws: a value that is no
// such number costs one line on logger and the default holds.
long selfUpdateSeconds(const Poco::Util::AbstractConfiguration& configuration, const std::string& key,
                       long defaultValue, Poco::Logger& logger);

class AutoUpdater
{
public:
    enum Stage
    {
        Download = 0,
        Verification = 1,
        Launch = 2
    };
    using IdlePredicate = std::function<bool()>;

    // Throws when the folder cannot be made.
    AutoUpdater(const std::string& installerUrl, const std::string& availableVersion, IdlePredicate isIdle,
                Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration);
    ~AutoUpdater();
    AutoUpdater(const AutoUpdater&) = delete;
    AutoUpdater& operator=(const AutoUpdater&) = delete;

    // Interrupts every wait and the download, joins the thread and logs the failure counts.
    // Later calls do nothing.
    void stop();

    // Host path of the installer.
    const std::string& installerPath() const { return _installerPath; }

private:
    void threadEntry();
    void runPasses();
    bool runStage(int stage);
    bool downloadInstaller();
    bool isLocalInstallerCurrent();
    bool verifyInstaller();
    bool sigVerificationSetting();
    bool launchInstaller();
    void logError(const std::string& text);

    void fetchSignature(const DownloadOptions& options);
    bool signatureHolds();
    void deleteInstaller();
    // Waits up to seconds unless stopped; true when stopped.
    bool waitUnlessStopped(std::unique_lock<std::mutex>& lock, long seconds);

    Poco::Logger& _logger;
    std::mutex _mutex;
    std::thread _thread;
    std::condition_variable _condition;
    InterruptionToken _token;
    IdlePredicate _isIdle;
    std::string _installerPath;
    std::string _availableVersion;
    std::string _installerUrl;
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> _configuration;
    std::map<int, int> _failures;
    // Set by a signature that no longer holds right before the start: counts for Verification.
    bool _recheckFailed = false;
};

} // namespace service
