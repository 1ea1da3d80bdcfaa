// Installing, removing, starting and stopping the service through the service manager.
#include "service/host/TheApplication.h"

#include "common/Log.h"
#include "platform/ServiceControl.h"

#include <Poco/Exception.h>

#include <boost/format.hpp>

namespace service {

namespace {

std::string formatted(const char* pattern, const std::string& name)
{
    return (boost::format(pattern) % name).str();
}

} // namespace

// Replaces an existing registration instead of updating it. The old one is removed through
// uninstallService, which also stops a running service, and the new one is then built from the
// current program path and environment.
void TheApplication::installService(const std::string& name, const std::string& displayName,
                                    const std::string& description)
{
    const std::string program = config().getString("application.path");
    const std::string environment = config().getString("environment", "production");
    // Carries the environment into the registered command line, so the service later starts under
    // the same name and files: "test" yields " -e=test". Production needs no option because
    // setupEnvironment falls back to it.
    const std::string option = environment != "production" ? " -e=" + environment : std::string();
    LOG_INFO(Poco::Logger::root(), boost::format("Installing service \"%1%\" @ \"%2%\".") % name % (program + option));
    platform::ServiceControl service(name);
    if (service.isRegistered())
        uninstallService(name);
    // Only the program path is quoted, and only when it contains a space, so the option stays a
    // separate argument: "/opt/my apps/zelvo-service" in quotes, followed by -e=test.
    const bool quote = program.find(' ') != std::string::npos;
    const std::string commandLine = (quote ? "\"" + program + "\"" : program) + option;
    service.registerService(commandLine, displayName);
    service.setDescription(description);
    service.setStartup(platform::ServiceControl::SVC_AUTO_START);
    service.allowLocalUsersToStart();
    LOG_INFO(Poco::Logger::root(), formatted("Service \"%1%\" has been successfully installed.", name));
}

// Works on an already registered service; a missing one is logged and left alone.
void TheApplication::setServiceRecoveryActions(const std::string& name)
{
    platform::ServiceControl service(name);
    if (!service.isRegistered())
    {
        LOG_ERROR(Poco::Logger::root(), "service '" << name << "' does not exist");
        return;
    }
    // A Poco exception is logged and goes no further, so an installation that got this far still
    // ends with exit code 0 even if the recovery settings were not accepted.
    try
    {
        // Restart twice, 10 ms after each failure, within 30 s; then leave it stopped.
        service.setFailureActions(2, 10, 30);
        LOG_ERROR(Poco::Logger::root(), "Service description updated successfully.");
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(Poco::Logger::root(), "ChangeServiceConfig2 failed." << e.displayText());
    }
}

// Serves both the uninstall mode and a repeated installation. A service that is not registered is
// an ordinary outcome here: it is logged and nothing is thrown.
void TheApplication::uninstallService(const std::string& name)
{
    platform::ServiceControl service(name);
    if (!service.isRegistered())
    {
        LOG_INFO(Poco::Logger::root(), formatted("Service \"%1%\" is not installed.", name));
        return;
    }
    LOG_INFO(Poco::Logger::root(), formatted("Uninstalling service \"%1%\"...", name));
    // Stopping comes before unregistering, while the service is still known to the manager by its
    // name.
    if (service.isRunning())
    {
        LOG_INFO(Poco::Logger::root(), formatted("Stopping service \"%1%\"...", name));
        service.stop();
    }
    service.unregisterService();
    service.removeStartRule();
    LOG_INFO(Poco::Logger::root(), formatted("Service \"%1%\" has been successfully uninstalled.", name));
}

// A missing or already running service is only logged, so runMode returns 0 for those cases as
// well. An exception from the start itself is not caught here; it reaches main, which logs it and
// returns kStartFailedExitCode.
void TheApplication::startService(const std::string& name)
{
    platform::ServiceControl service(name);
    if (!service.isRegistered())
    {
        LOG_INFO(Poco::Logger::root(), formatted("Service \"%1%\" is not installed.", name));
        return;
    }
    if (service.isRunning())
    {
        LOG_INFO(Poco::Logger::root(), formatted("Service \"%1%\" is already started.", name));
        return;
    }
    LOG_INFO(Poco::Logger::root(), formatted("Starting service \"%1%\"...", name));
    service.start();
    LOG_INFO(Poco::Logger::root(), formatted("Service \"%1%\" has been successfully started.", name));
}

// Mirrors startService: both checks come first, so stop is called only on a registered, running
// service, and exceptions pass on to main.
void TheApplication::stopService(const std::string& name)
{
    platform::ServiceControl service(name);
    if (!service.isRegistered())
    {
        LOG_INFO(Poco::Logger::root(), formatted("Service \"%1%\" is not installed.", name));
        return;
    }
    if (!service.isRunning())
    {
        LOG_INFO(Poco::Logger::root(), formatted("Service \"%1%\" is not running now.", name));
        return;
    }
    LOG_INFO(Poco::Logger::root(), formatted("Stopping service \"%1%\"...", name));
    service.stop();
    LOG_INFO(Poco::Logger::root(), formatted("Service \"%1%\" has been successfully stopped.", name));
}

} // namespace service
