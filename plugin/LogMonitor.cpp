/*
 * Keeps a folder's regular files within a byte limit by deleting the oldest. The thread begun by
 * start() runs performCheck() at once and again after each wait, until stop() wakes it, joins it
 * and runs a last check on the caller's thread. mutex_ makes start() and stop() exclusive, while
 * eventMutex_ guards the stop flag. Errors inside a check are logged and end there, so the next
 * check still runs.
 */
#include "plugin/LogMonitor.h"

#include "common/Log.h"
#include "common/ScopedTrace.h"
#include "platform/ModulePath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Candidate
{
    std::int64_t created;
    std::int64_t modified;
    std::string path;
};

bool isDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The kernel keeps a process's name cut to 15 bytes.
bool shortNameMatches(const std::string& shortName, const std::string& program)
{
    // For "plugin-container", 16 bytes long, the kernel reports "plugin-containe": the full
    // comparison fails, the length is 15, and the first 15 bytes match. A shorter name was not cut
    // and must match whole.
    constexpr std::size_t kShortNameLength = 15;
    if (platform::programBaseName(shortName) == program)
        return true;
    return shortName.size() == kShortNameLength && program.compare(0, kShortNameLength, shortName) == 0;
}

// True when the process lives and runs the program: its executable, or (a process of another
// user, whose executable cannot be read) its short name. A pid that another program took over
// is not the log's writer.
bool isProgramRunningAs(pid_t pid, const std::string& program)
{
    // Signal 0 sends nothing and just tests the pid; EPERM means that the process exists but
    // belongs to another user.
    if (::kill(pid, 0) != 0 && errno != EPERM)
        return false;
    const std::string running = platform::getProgramBaseName(pid);
    if (!running.empty())
        return running == program;
    // Reads errno as getProgramBaseName() left it, so nothing that may change it belongs in
    // between.
    if (errno != EACCES && errno != EPERM)
        return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string shortName;
    return std::getline(comm, shortName) && shortNameMatches(shortName, program);
}

} // namespace

LogMonitor::LogMonitor() : LogSource("LogMonitor")
{
    LOG_INFO(logger(), "LogMonitor CREATED");
}

LogMonitor::~LogMonitor()
{
    stop();
    LOG_INFO(logger(), "LogMonitor DESTROYED");
}

void LogMonitor::start(const std::string& directory)
{
    // Before the lock, because stop() takes mutex_ itself.
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    directory_ = directory;
    sizeLimit_ = kSizeLimit;
    {
        std::lock_guard<std::mutex> eventLock(eventMutex_);
        // Still true after an earlier stop(); the new thread would otherwise end after its first
        // check.
        stopSignalled_ = false;
    }
    thread_ = std::thread([this] { threadEntry(); });
    LOG_INFO(logger(), "LogMonitor starts monitoring on \"" << directory << "\" directory");
}

void LogMonitor::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> eventLock(eventMutex_);
        // Changed under eventMutex_, so the thread cannot miss it between testing the flag and
        // going to sleep. The lock is dropped before join(), as the thread needs it to leave its
        // wait.
        stopSignalled_ = true;
    }
    stopEvent_.notify_all();
    thread_.join();
    performCheck();
    LOG_INFO(logger(), "LogMonitor STOPPED");
}

void LogMonitor::threadEntry()
{
    ScopedTrace trace(logger(), "LogMonitor::threadEntry");
    std::unique_lock<std::mutex> lock(eventMutex_);
    for (;;)
    {
        // Checking without the lock lets stop() set the flag meanwhile; wait_for() tests the flag
        // before it sleeps and then returns at once.
        lock.unlock();
        performCheck();
        lock.lock();
        if (stopEvent_.wait_for(lock, period_, [this] { return stopSignalled_; }))
            return;
    }
}

bool LogMonitor::isLiveProcessLog(const std::string& fileName)
{
    const std::string suffix = ".log";
    if (fileName.size() <= suffix.size()
        || fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string stem = fileName.substr(0, fileName.size() - suffix.size());
    // The last underscore splits the name, so "my_app_123.log" gives the program "my_app" and the
    // pid 123. The length test below counts the underscore too, which leaves at most nine digits:
    // 999999999 fits pid_t, and stol() cannot overflow.
    const std::string::size_type underscore = stem.rfind('_');
    if (underscore == std::string::npos || underscore == 0 || !isDigits(stem.substr(underscore + 1))
        || stem.size() - underscore > 10)
        return false;
    const long pid = std::stol(stem.substr(underscore + 1));
    // With digits alone let through, 0 is the case caught here; kill() would take it for the
    // caller's own process group and succeed.
    if (pid <= 0)
        return false;
    return isProgramRunningAs(static_cast<pid_t>(pid), stem.substr(0, underscore));
}

std::int64_t LogMonitor::getCreationTime(const std::string& path)
{
    struct statx info
    {};
    std::int64_t seconds = 0;
    // A file system without birth times leaves STATX_BTIME out of the mask, though the call itself
    // succeeds.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) == 0)
        seconds = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
    else
    {
        struct stat fallback
        {};
        if (::lstat(path.c_str(), &fallback) != 0)
            throw std::runtime_error("GetFileAttributesEx failed. (file: " + path + ")");
        seconds = fallback.st_mtime;
    }
    if (seconds < 0)
        throw std::out_of_range("Cannot convert dates prior to Jan 1, 1970");
    return seconds;
}

void LogMonitor::performCheck()
{
    try
    {
        struct stat folderInfo
        {};
        if (::stat(directory_.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode))
        {
            LOG_ERROR(logger(), "directory not found \"" << directory_ << "\"");
            return;
        }
        std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(directory_.c_str()), ::closedir);
        if (!folder)
            throw std::runtime_error("cannot list \"" + directory_ + "\": " + std::strerror(errno));
        std::uint64_t total = 0;
        std::vector<Candidate> candidates;
        while (dirent* entry = ::readdir(folder.get()))
        {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = directory_ + "/" + name;
            try
            {
                struct stat info
                {};
                if (::lstat(path.c_str(), &info) != 0)
                    throw std::runtime_error("GetFileAttributesEx failed. (file: " + path + ")");
                if (!S_ISREG(info.st_mode))
                    continue;
                // Comes before the addition, so a file whose time cannot be had is neither counted
                // nor a candidate.
                const std::int64_t created = getCreationTime(path);
                total += static_cast<std::uint64_t>(info.st_size);
                if (!isLiveProcessLog(name))
                    candidates.push_back(Candidate{created, static_cast<std::int64_t>(info.st_mtime), path});
            }
            catch (const std::exception& e)
            {
                LOG_ERROR(logger(), "exception: " << e.what());
            }
        }
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            if (a.created != b.created)
                return a.created < b.created;
            if (a.modified != b.modified)
                return a.modified < b.modified;
            return a.path < b.path;
        });
        bool deleted = false;
        for (const Candidate& candidate : candidates)
        {
            if (total <= sizeLimit_)
                break;
            try
            {
                struct stat info
                {};
                // Measured again, since the file may have changed size since the listing.
                if (::lstat(candidate.path.c_str(), &info) != 0)
                    throw std::runtime_error(std::string("the file is gone: ") + std::strerror(errno));
                if (::unlink(candidate.path.c_str()) != 0)
                    throw std::runtime_error(std::string("cannot delete: ") + std::strerror(errno));
                LOG_INFO(logger(), "removed file : " << candidate.path << " with size : " << info.st_size);
                // Capped at the total, because a file that grew after it was counted could
                // otherwise wrap the unsigned value round to a huge one and cost the remaining
                // candidates.
                total -= std::min<std::uint64_t>(total, static_cast<std::uint64_t>(info.st_size));
                deleted = true;
            }
            catch (const std::exception& e)
            {
                LOG_ERROR(logger(),
                          "exception: " << e.what() << " occurred during \"" << candidate.path << "\" file processing");
            }
        }
        if (deleted)
            LOG_INFO(logger(), "total occupied size is " << total);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what() << " inside LogMonitor::performCheck");
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception inside LogMonitor::performCheck");
    }
}
