// The runners of the service::Controller.
//
// service::WindowsService runs it as a system service (under systemd, the Linux service
// manager): the controller runs on a service thread of its own; readiness ("READY=1") is
// reported on NOTIFY_SOCKET once that thread is started; SIGTERM, SIGINT or SIGHUP (the
// manager's STOP) report "STOPPING=1" and stop the controller. run() returns only after the
// controller's run has returned and the service thread is joined, so the process ends (the
// manager's "stopped") only then.
//
// service::Console runs it on the calling thread; SIGINT, SIGTERM and SIGHUP (Ctrl+C, a kill,
// a closed terminal) log "Shutting down service..." and stop the controller.
//
// A stop also ends, 2 s after its signal, every wait for another process's hold on the settings
// store (platform::cutRegistryWaitsAt): the writes it holds back are given up, named in the log.
//
// Both return the process exit code: 0 after a requested stop, kRunEndedExitCode when the
// controller's run ended on its own (no port could be bound, a start-up failure), so that the
// service manager's restart applies. At most one of each per process; the stop signals must
// have been blocked (platform::blockStopSignals) before any thread was started.
#pragma once

#include "common/LogSource.h"

#include <string>

namespace service {

class Controller;

constexpr int kRunEndedExitCode = 69;

class WindowsService : public LogSource
{
public:
    // std::logic_error "Instance of WindowseService is already constructed!" for a second one;
    // std::invalid_argument "Service name is not specified!" or "Active object is not specified!".
    WindowsService(Controller* controller, const std::string& serviceName);
    ~WindowsService();

    WindowsService(const WindowsService&) = delete;
    WindowsService& operator=(const WindowsService&) = delete;

    int run();

private:
    void serviceMainImpl();
    void controlHandler(int signalNumber);

    Controller* _controller;
    std::string _serviceName;
};

class Console : public LogSource
{
public:
    // std::logic_error "Instance of Console is already constructed!" for a second one;
    // std::invalid_argument "Active object is not specified!".
    explicit Console(Controller* controller);
    ~Console();

    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    int run();

private:
    Controller* _controller;
};

} // namespace service
