/*
 * Turns terminal signals into console events and offers each to a list of handlers shared by the
 * process. The watcher calls onSignal, which maps the number and dispatches the event; when no
 * handler takes it, the signal's default action is carried out. handlersMutex guards the list, but
 * is not held while handlers run.
 */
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

std::mutex handlersMutex;
std::vector<ConsoleControl::Handler> handlers;

std::vector<int> consoleSignals()
{
    return {SIGINT, SIGQUIT, SIGHUP};
}

// The signal's default action, taken on this thread: the signal is unblocked here only.
void applyDefaultAction(int signalNumber)
{
    ::signal(signalNumber, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Sent to this thread, where the signal was just unblocked, so it is acted on before the call
    // returns.
    pthread_kill(pthread_self(), signalNumber);
    // Still here: the default action of this signal does not end the process.
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

} // namespace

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
        // Handlers run from a copy, so one of them may call addHandler without a deadlock.
        copy = handlers;
    }
    for (auto it = copy.rbegin(); it != copy.rend(); ++it)
    {
        if ((*it)(event))
            return true;
    }
    return false;
}

ConsoleControl::ConsoleControl() : watcher_(&ConsoleControl::onSignal, consoleSignals())
{
    ::signal(SIGPIPE, SIG_IGN);
}

void ConsoleControl::onSignal(int signalNumber)
{
    bool handled = false;
    try
    {
        handled = dispatch(static_cast<unsigned long>(eventOf(signalNumber)));
    }
    catch (...)
    {
        // A handler that throws counts as not having handled the event.
        handled = false;
    }
    if (!handled)
        applyDefaultAction(signalNumber);
}

} // namespace Patcher
