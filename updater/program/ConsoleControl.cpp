#include "updater/program/ConsoleControl.h"

#include "updater/program/CmdHandler.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <pthread.h>
#include <signal.h>

namespace Patcher {

namespace {

// Sent to the watching thread alone to end it.
constexpr int kWakeSignal = SIGUSR2;

std::atomic<bool> watcherExists{false};
std::mutex handlersMutex;
std::vector<ConsoleControl::Handler> handlers;

sigset_t watchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : {SIGINT, SIGQUIT, SIGHUP, kWakeSignal})
        sigaddset(&set, number);
    return set;
}

// The signal's default action, taken on this thread: the signal is unblocked here only.
void applyDefaultAction(int signalNumber)
{
    ::signal(signalNumber, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_kill(pthread_self(), signalNumber);
    // Still here: the default action of this signal does not end the process.
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

} // namespace

void ConsoleControl::blockSignals()
{
    const sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An inherited "ignore" (nohup, a background job) would discard them before sigwait.
    for (int number : {SIGINT, SIGQUIT, SIGHUP})
        ::signal(number, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
}

void ConsoleControl::addHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(handlersMutex);
    if (std::find(handlers.begin(), handlers.end(), handler) == handlers.end())
        handlers.push_back(handler);
}

int ConsoleControl::eventOf(int signalNumber)
{
    switch (signalNumber)
    {
    case SIGINT:
        return CtrlCEvent;
    case SIGQUIT:
        return CtrlBreakEvent;
    case SIGHUP:
        return CtrlCloseEvent;
    default:
        return -1;
    }
}

bool ConsoleControl::dispatch(unsigned long event)
{
    std::vector<Handler> copy;
    {
        std::lock_guard<std::mutex> lock(handlersMutex);
        copy = handlers;
    }
    for (auto it = copy.rbegin(); it != copy.rend(); ++it)
    {
        if ((*it)(event))
            return true;
    }
    return false;
}

ConsoleControl::ConsoleControl()
{
    if (watcherExists.exchange(true))
        throw std::logic_error("A console control watcher already exists.");
    blockSignals();
    thread_ = std::thread([this] { watch(); });
}

ConsoleControl::~ConsoleControl()
{
    ending_ = true;
    // A signal directed at the thread stays pending for it until its sigwait takes it.
    pthread_kill(thread_.native_handle(), kWakeSignal);
    thread_.join();
    watcherExists = false;
}

void ConsoleControl::watch()
{
    const sigset_t set = watchedSignals();
    while (true)
    {
        int received = 0;
        if (sigwait(&set, &received) != 0)
            continue;
        if (received == kWakeSignal)
        {
            if (ending_)
                return;
            continue;
        }
        bool handled = false;
        try {
            handled = dispatch(static_cast<unsigned long>(eventOf(received)));
        } catch (...) {
            handled = false;
        }
        if (!handled)
            applyDefaultAction(received);
    }
}

} // namespace Patcher
