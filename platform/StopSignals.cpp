#include "platform/StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <stdexcept>

namespace platform {

namespace {

// Sent to the watching thread alone to end it.
constexpr int kWakeSignal = SIGUSR2;

std::atomic<bool> watcherExists{false};

sigset_t watchedSignals(const std::vector<int>& signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : signals)
        sigaddset(&set, number);
    sigaddset(&set, kWakeSignal);
    return set;
}

} // namespace

std::vector<int> defaultStopSignals()
{
    return {SIGINT, SIGTERM, SIGHUP};
}

void blockStopSignals(const std::vector<int>& signals)
{
    const sigset_t set = watchedSignals(signals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An inherited "ignore" would discard them before sigwait could take them.
    for (int number : signals)
        ::signal(number, SIG_DFL);
}

StopSignalWatcher::StopSignalWatcher(Handler handler, std::vector<int> signals)
    : _handler(std::move(handler))
    , _signals(std::move(signals))
{
    if (watcherExists.exchange(true))
        throw std::logic_error("A stop signal watcher already exists.");
    blockStopSignals(_signals);
    _thread = std::thread([this] { watch(); });
}

StopSignalWatcher::~StopSignalWatcher()
{
    _ending = true;
    // A signal directed at the thread stays pending for it until its sigwait takes it, so the
    // wake-up cannot be lost even if the thread has not reached sigwait yet.
    pthread_kill(_thread.native_handle(), kWakeSignal);
    _thread.join();
    watcherExists = false;
}

void StopSignalWatcher::watch()
{
    const sigset_t set = watchedSignals(_signals);
    while (true)
    {
        int received = 0;
        if (sigwait(&set, &received) != 0)
            continue;
        if (received == kWakeSignal)
        {
            if (_ending)
                return;
            continue;
        }
        try
        {
            _handler(received);
        }
        catch (...)
        {
        }
    }
}

} // namespace platform
