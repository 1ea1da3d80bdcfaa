// service::TheApplication: the zelvo-service program. From its command line it runs in one of
// seven modes: as a system service (no mode option), help (-h), install (-i), uninstall (-u),
// start (-s), stop (-k) the installed service, or the service logic in a console (-c); -e=<env>
// chooses the environment ("production" unless given), which names the service
// ("zelvo-service", or "zelvo-service-<env>") and its properties files. In service and
// console mode it holds the single-instance lock, loads "<program folder>/<service
// name>.properties" and then the user override "<parent of the program folder>/<service
// name>.properties", logs every configuration key (secrets masked) and runs the controller.
//
// Exit codes: 0 normal end; 75 another instance runs; 78 a refused command line (usage text
// on standard error); 69 the service's run ended without a stop; 70 a failure after start-up
// ("Failed to start application: ..." in the log).
#pragma once

#include <Poco/Util/Application.h>

#include <iosfwd>
#include <memory>
#include <string>

namespace platform {
class InstanceLock;
}

namespace service {

class TheApplication : public Poco::Util::Application
{
public:
    enum Mode
    {
        ServiceMode = 0,
        HelpMode = 1,
        InstallMode = 2,
        UninstallMode = 3,
        StartMode = 4,
        StopMode = 5,
        ConsoleMode = 6
    };

    static constexpr int kAnotherInstanceExitCode = 75;
    static constexpr int kRefusedCommandLineExitCode = 78;
    static constexpr int kStartFailedExitCode = 70;
    static constexpr const char* kInstanceMutexName = "Global\\zelvoUniqueGuard_XYZ";

    TheApplication();
    ~TheApplication() override;

    // Processes the command line and runs; the process's exit code. Never throws.
    int runFromCommandLine(int argc, char** argv);

    const char* name() const override;
    Mode mode() const { return _mode; }

    // The framework's help text of the options, "usage: <command> zelvo-service [OPTIONS]"
    // first.
    void displayHelp(std::ostream& out);

    // Service control through the service manager (systemd).
    void installService(const std::string& name, const std::string& displayName, const std::string& description);
    void setServiceRecoveryActions(const std::string& name);
    void uninstallService(const std::string& name);
    void startService(const std::string& name);
    void stopService(const std::string& name);

protected:
    void initialize(Poco::Util::Application& self) override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    int main(const std::vector<std::string>& arguments) override;

private:
    void handleHelpOption(const std::string& name, const std::string& value);
    void handleInstallOption(const std::string& name, const std::string& value);
    void handleUninstallOption(const std::string& name, const std::string& value);
    void handleStartOption(const std::string& name, const std::string& value);
    void handleStopOption(const std::string& name, const std::string& value);
    void handleConsoleOption(const std::string& name, const std::string& value);
    void handleEnvironmentOption(const std::string& name, const std::string& value);
    void chooseMode(Mode mode, const char* refusal);

    int runMode();
    int runController();
    void setupEnvironment();
    void loadEnvironmentConfiguration();
    void dumpConfiguration(const std::string& prefix);
    // True when this process now holds the single-instance lock.
    bool acquireSingleInstance();
    bool isAnotherInstanceRunning();

    Mode _mode = ServiceMode;
    std::string _serviceName;
    std::string _displayName;
    std::unique_ptr<platform::InstanceLock> _instanceLock;
};

void logApplicationStart();
void logApplicationEnd();
void logStartFailure(const std::string& text);

// The value as it may be logged for the key: "********" when the key names a password, pass
// phrase, token or secret; otherwise the value with embedded secrets masked.
std::string maskedConfigurationValue(const std::string& key, const std::string& value);

} // namespace service
