// service::TraceCleaner: removes what an earlier installation left in its folder, named by the
// installer in HKLM\SOFTWARE\Tarsel Systems\zelvo\PrevInstallDir. Deletes the client's known
// files there (kTraceNames), then the folder when nothing else is left, then the value. Files
// that cannot be deleted are tried again after a wait, until done or stopped.
//
// Guarantees:
// - The running service's own folder is never cleaned: folders are compared by identity
//   (device and inode), so another spelling, a trailing separator, other letter case or a
//   link to it all count as the same folder.
// - Entries are looked at without following links: a listed file or link is deleted (the
//   link itself, never its target); a folder, or anything else that is no file, stays even
//   with a listed name; unlisted names stay.
// - The value is deleted only once every listed file is gone; a stop keeps it.
// Threads: the work runs on a thread of its own; stop (and the destructor) may be called from
// any other thread and returns once the work has ended (joined).
#pragma once

#include "common/HeldFolder.h"
#include "common/LogSource.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service {

class TraceCleaner : public LogSource
{
public:
    static const char* const kRegistryKey;
    static const char* const kValueName;
    // The file names of an earlier installation: the Windows client's and the host forms of ours.
    static const std::vector<std::string>& traceNames();

    struct Options
    {
        // The running service's folder (host path); "" = the executable's folder.
        std::string ownFolder;
        // The wait between two passes when a file could not be deleted.
        std::chrono::milliseconds retryWait{60000};
        // Whom the earlier installation's folder is walked for, asked at each pass (the service
        // names the session user it serves); none: the process's own user, root alone.
        std::function<Utilities::FolderUser()> folderUser;
    };

    TraceCleaner() : TraceCleaner(Options()) {}
    // Starts the work.
    explicit TraceCleaner(const Options& options);
    ~TraceCleaner();

    TraceCleaner(const TraceCleaner&) = delete;
    TraceCleaner& operator=(const TraceCleaner&) = delete;

    // Ends the work (a wait between passes at once) and returns when it has ended.
    void stop();

private:
    enum class Pass
    {
        Done,
        Failed,
        OwnFolder
    };

    void run();
    void clean(const std::string& previous);
    Pass cleanOnce(const std::string& previous);
    bool isOwnFolder(const struct stat& folder) const;
    // Whether the folder of a Windows path is the service's own, by looking only.
    bool isOwnFolderNamed(const std::string& path) const;
    // The wait between passes: ends early, once, when woken.
    void waitForWakeUp();

    Options _options;
    std::atomic<bool> _stopped{false};
    std::mutex _wakeMutex;
    std::condition_variable _wakeUp;
    bool _woken = false;
    // Last: the work starts once everything it uses exists.
    std::thread _thread;
};

} // namespace service
