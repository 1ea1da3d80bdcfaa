// Console control (SetConsoleCtrlHandler) and the service manager's stop, the Linux way:
// SIGINT, SIGTERM and SIGHUP are blocked in every thread (blockStopSignals, first thing in
// main, before any thread exists, so that every thread inherits the mask) and taken by one
// thread of a StopSignalWatcher with sigwait, which calls the handler for each of them. The
// default action (ending the process) therefore never applies while a watcher runs.
//
// Threads: the handler runs on the watcher's own thread; construction and destruction on the
// owner's. At most one watcher per process.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace platform {

// The signals a stop comes by: SIGINT, SIGTERM, SIGHUP.
std::vector<int> defaultStopSignals();

// Blocks the signals (and the watcher's wake-up signal) in the calling thread; threads
// created afterwards inherit the mask. An inherited "ignore" of them (a background job of a
// shell, nohup) is undone, so that they still reach the watcher.
void blockStopSignals(const std::vector<int>& signals = defaultStopSignals());

class StopSignalWatcher
{
public:
    using Handler = std::function<void(int signalNumber)>;

    // Starts the watching thread (blocking the signals first). The handler is called once for
    // every one of the signals received; what it throws is swallowed. std::logic_error when a
    // watcher already exists.
    explicit StopSignalWatcher(Handler handler, std::vector<int> signals = defaultStopSignals());
    // Ends the watching thread (woken by a signal sent to it alone) and joins it.
    ~StopSignalWatcher();

    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

private:
    void watch();

    Handler _handler;
    std::vector<int> _signals;
    std::atomic<bool> _ending{false};
    std::thread _thread;
};

} // namespace platform
