// LogMonitor: keeps the plug-in's log folder within 209715200 bytes. A thread of its own
// checks the folder at start and every 600 seconds; stop() runs one last check. A check
// counts the folder's own regular files (no subfolders, no links, which are never followed)
// and deletes the oldest by creation time (statx birth time, else modification time; ties
// by modification time, then name) while the total is strictly above the limit. The current
// log of a living process, "<name>_<pid>.log", is counted but never deleted: Linux would
// delete a file its writer still has open. A pid that another program now holds keeps nothing.
//
// Threads: start, stop and the destructor from one thread at a time (the mutex makes them
// exclusive); the check thread reads the folder and limit, which change only while it is
// stopped.
#pragma once

#include "common/LogSource.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class LogMonitor : public LogSource
{
public:
    static constexpr std::uint64_t kSizeLimit = 209715200;

    LogMonitor();
    ~LogMonitor();

    LogMonitor(const LogMonitor&) = delete;
    LogMonitor& operator=(const LogMonitor&) = delete;

    // Stops a running check thread, then guards the folder (a host path).
    void start(const std::string& directory);
    // Ends the thread and runs one last check; nothing when no thread runs.
    void stop();

    // One check of the folder.
    void performCheck();
    // Creation time in whole seconds since 1970 (of the entry itself, not a link's target).
    // Throws std::runtime_error when the file cannot be examined and std::out_of_range for a
    // time before 1970.
    static std::int64_t getCreationTime(const std::string& path);
    // "<name>_<pid>.log" of a process that is alive and runs the program <name> (its
    // executable's name without the last extension).
    static bool isLiveProcessLog(const std::string& fileName);

private:
    void threadEntry();

    std::mutex mutex_;
    std::string directory_;
    std::uint64_t sizeLimit_ = kSizeLimit;
    const std::chrono::milliseconds period_{600000};
    std::mutex eventMutex_;
    std::condition_variable stopEvent_;
    bool stopSignalled_ = false;
    std::thread thread_;
};
