#include "service/host/Runners.h"

#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "platform/RegistryStore.h"
#include "platform/StopSignals.h"
#include "platform/SystemdNotify.h"
#include "service/host/Controller.h"

#include <boost/format.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace service {

namespace {

std::atomic<WindowsService*> serviceInstance{nullptr};
std::atomic<Console*> consoleInstance{nullptr};

const char* const kRunnerLogger = "service.WindowsService";

// What the stop waits at most for another process's hold on the settings store: the writes it
// holds back are then given up, named in the log, so that the stop ends within the unit's time.
constexpr std::chrono::seconds kSettingsWaitAtStop{2};

// The settings' writers wait for another process's hold no longer than the stop's bound: at a
// stop, and when a run ended on its own, as the process then ends too.
void endSettingsWaits()
{
    platform::cutRegistryWaitsAt(std::chrono::steady_clock::now() + kSettingsWaitAtStop);
}

void stopController(Controller& controller)
{
    endSettingsWaits();
    controller.stop();
}

} // namespace

WindowsService::WindowsService(Controller* controller, const std::string& serviceName)
    : LogSource(kRunnerLogger)
    , _controller(controller)
    , _serviceName(serviceName)
{
    if (serviceInstance.load() != nullptr)
        throw std::logic_error("Instance of WindowseService is already constructed!");
    if (serviceName.empty())
        throw std::invalid_argument("Service name is not specified!");
    if (controller == nullptr)
        throw std::invalid_argument("Active object is not specified!");
    serviceInstance = this;
}

WindowsService::~WindowsService()
{
    serviceInstance = nullptr;
}

int WindowsService::run()
{
    LOG_INFO(logger(), "Running service...");
    platform::StopSignalWatcher watcher([this](int signalNumber) { controlHandler(signalNumber); });
    std::thread serviceThread([this] { serviceMainImpl(); });
    serviceThread.join();
    endSettingsWaits();
    if (_controller->isStopRequested())
        return 0;
    LOG_ERROR(logger(), "The service ended without a stop request.");
    return kRunEndedExitCode;
}

void WindowsService::serviceMainImpl()
{
    if (platform::runsUnderServiceManager() && !platform::notifyServiceManager("READY=1"))
        LOG_ERROR(logger(), boost::format("Failed to update service status: %1%") % common::getLastErrorText());
    _controller->run();
}

void WindowsService::controlHandler(int)
{
    LOG_INFO(logger(), "Shutting down service...");
    if (platform::runsUnderServiceManager() && !platform::notifyServiceManager("STOPPING=1"))
        LOG_ERROR(logger(), boost::format("Failed to update service status: %1%") % common::getLastErrorText());
    stopController(*_controller);
}

Console::Console(Controller* controller) : LogSource(kRunnerLogger), _controller(controller)
{
    if (consoleInstance.load() != nullptr)
        throw std::logic_error("Instance of Console is already constructed!");
    if (controller == nullptr)
        throw std::invalid_argument("Active object is not specified!");
    consoleInstance = this;
}

Console::~Console()
{
    consoleInstance = nullptr;
}

int Console::run()
{
    platform::StopSignalWatcher watcher([this](int) {
        LOG_INFO(logger(), "Shutting down service...");
        stopController(*_controller);
    });
    LOG_INFO(logger(), "Running console...");
    _controller->run();
    endSettingsWaits();
    if (_controller->isStopRequested())
        return 0;
    LOG_ERROR(logger(), "The console run ended without a stop request.");
    return kRunEndedExitCode;
}

} // namespace service
