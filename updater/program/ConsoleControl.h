// ConsoleControl: the console control handlers of the updater, the Linux way. SIGINT, SIGQUIT
// and SIGHUP (a Ctrl+C, a Ctrl+\ and a closed terminal) become the console control events
// Ctrl+C (0), Ctrl+Break (1) and close (2). The watcher blocks them when it is made, before
// main starts any thread (threads made afterwards inherit the mask), and takes them on one
// sigwait thread, which calls the installed handlers, the last added first, until one handles
// the event. An event nobody handles gets the signal's default action (the process ends), as an
// unhandled console event ends a console program. SIGPIPE is ignored: a broken pipe or
// socket is an error of the write, not the end of the program.
//
// Threads: handlers run on the watcher's thread; at most one watcher per process, made and
// destroyed by main. addHandler may be called from any thread, also without a watcher.
#pragma once

#include "platform/StopSignals.h"

namespace Patcher {

class ConsoleControl
{
public:
    using Handler = bool (*)(unsigned long event);

    // Adds a handler once (a second add of the same one does nothing).
    static void addHandler(Handler handler);
    // The event of a signal: 0, 1 or 2; -1 for another signal.
    static int eventOf(int signalNumber);
    // Calls the handlers for the event, the last added first; true when one handled it.
    static bool dispatch(unsigned long event);

    // Starts the watching thread (blocks the signals first). std::logic_error for a second one.
    ConsoleControl();

private:
    static void onSignal(int signalNumber);

    platform::StopSignalWatcher watcher_;
};

} // namespace Patcher
