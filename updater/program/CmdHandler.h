// CmdHandler: the piece of work one run of the updater performs, with the interruption token
// through which a console signal, the service's stop, pause and resume, and the work's own
// workers stop or pause it. main creates it, gives it the progress printer and executes it.
//
// The process-wide current handler (set by the constructor, cleared by the destructor) is
// what consoleCtrlHandler acts on. The destructor waits for a console event being handled,
// so the handler is never used after it is gone.
//
// Threads: run (and execute) on the main thread; stop, requestStop and setPaused from any
// thread (console control, events link receive); they touch only the token and the logger.
#pragma once

#include "common/InterruptionToken.h"

#include <atomic>

namespace Patcher {

class TotalProgress;

// Console control events, as the system numbers them.
enum ConsoleControlEvent
{
    CtrlCEvent = 0,
    CtrlBreakEvent = 1,
    CtrlCloseEvent = 2,
};

class CmdHandler
{
public:
    CmdHandler();
    virtual ~CmdHandler();

    CmdHandler(const CmdHandler&) = delete;
    CmdHandler& operator=(const CmdHandler&) = delete;

    // Installs the console control handler (once per process) and runs the work on the
    // calling thread; run's exceptions pass.
    void execute();
    // stop(), then interrupts the token: every later checkpoint throws Interrupted.
    void requestStop();
    // Whether a stop was asked for (requestStop), not merely the token interrupted: the work's
    // own workers interrupt it too, to end the rest of the work after a failure.
    bool stopRequested() const { return stopRequested_; }
    // true pauses the token, false resumes it.
    void setPaused(bool paused);
    void setProgress(TotalProgress* progress) { progress_ = progress; }

    InterruptionToken& token() { return token_; }
    TotalProgress* progress() const { return progress_; }

    // Handles Ctrl+C, Ctrl+Break and console close for the current handler: stop and
    // interrupt, true. False (not handled) for other events or without a current handler.
    static bool consoleCtrlHandler(unsigned long event);

protected:
    virtual void run() = 0;
    // Reports that the work is to stop; the interruption is the caller's.
    virtual void stop() = 0;

private:
    InterruptionToken token_;
    std::atomic<bool> stopRequested_{false};
    TotalProgress* progress_ = nullptr;
};

} // namespace Patcher
