/*
 * Parses the command line into one mode and a few configuration values, then carries that mode
 * out. Option handlers run inside init and write _mode and the "environment" key; run then calls
 * initialize and main. The latter derives the service name first, because the service commands,
 * the properties files and the runner depend on it, and only then starts logging. Service and
 * console mode go on to take the lock, read the files and dump the result before a controller
 * exists. Failures inside main are logged there and become an exit code.
 */
#include "service/host/TheApplication.h"

#include "common/Log.h"
#include "common/Logging.h"
#include "common/PasswordMasking.h"
#include "common/PlatformUtilities.h"
#include "platform/InstanceLock.h"
#include "platform/LastError.h"
#include "service/host/Controller.h"
#include "service/host/CrashDump.h"
#include "service/host/Runners.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionCallback.h>
#include <Poco/Util/OptionSet.h>

#include <boost/format.hpp>

#include <iostream>
#include <stdexcept>

namespace service {

namespace {

const char* const kStartBanner =
    "------------------------- A P P L I C A T I O N    S T A  R T -----------------------------------------------";
const char* const kEndBanner =
    "------------------------- A P P L I C A T I O N         E N D -----------------------------------------------";

Poco::Logger& rootLogger()
{
    return Poco::Logger::root();
}

// Matches by substring on the lower-cased key, so "auth.client.SECRET" and
// "notifications.accessToken" both count. The match ignores word borders: a key such as
// "tokenizer.path" is treated as secret too.
bool namesSecret(const std::string& key)
{
    const std::string lower = Poco::toLower(key);
    for (const char* word : {"password", "passphrase", "token", "secret"})
    {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// The program's folder and its parent, host paths.
Poco::Path programFolder(const std::string& programPath)
{
    // For "/opt/zelvo/zelvo-service" this gives "/opt/zelvo/"; taking the parent of that result
    // again gives "/opt/".
    return Poco::Path(programPath).parent();
}

} // namespace

void logApplicationStart()
{
    LOG_INFO(rootLogger(), kStartBanner);
}

void logApplicationEnd()
{
    LOG_INFO(rootLogger(), kEndBanner);
}

void logStartFailure(const std::string& text)
{
    // The text goes in as an argument, not as part of the pattern, so a percent sign in an error
    // message is printed as it stands.
    LOG_ERROR(rootLogger(), boost::format("Failed to start application: %1%") % text);
}

// The key is tested first, and a match hides the whole value behind a mask of constant length,
// which does not show how long the secret is. Other values still pass through maskPasswords, since
// a harmless key can hold a command line: "--password=x game" becomes "--password=* game".
std::string maskedConfigurationValue(const std::string& key, const std::string& value)
{
    if (namesSecret(key))
        return "********";
    return common::maskPasswords(value);
}

TheApplication::TheApplication()
{
    // Must be set before init, which parses the options in the style chosen here.
    setUnixOptions(true);
    // The framework's constructor installs handlers of its own for some fatal signals.
    reinstallCrashDumpHandler();
}

// Defined here because the header only forward-declares InstanceLock, and the unique_ptr member
// needs the complete type to delete it.
TheApplication::~TheApplication() = default;

// The pointer refers to _serviceName's own buffer, so it holds only until that string changes. The
// text is empty until setupEnvironment has run.
const char* TheApplication::name() const
{
    return _serviceName.c_str();
}

// Parsing and running have separate try blocks so that a bad command line gets the usage text and
// its own exit code, while a later failure does not.
int TheApplication::runFromCommandLine(int argc, char** argv)
{
    try
    {
        init(argc, argv);
    }
    catch (const Poco::Exception& e)
    {
        // Poco exceptions come first because they also derive from std::exception; displayText
        // adds the exception's name to its message. The std::exception handler below receives the
        // logic_error that chooseMode throws.
        std::cerr << e.displayText() << std::endl;
        displayHelp(std::cerr);
        return kRefusedCommandLineExitCode;
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << std::endl;
        displayHelp(std::cerr);
        return kRefusedCommandLineExitCode;
    }
    try
    {
        return run();
    }
    catch (...)
    {
        // Reached for instance when initialize throws, since run calls it before main and outside
        // main's own handlers.
        common::printError("unknown exception");
        return kStartFailedExitCode;
    }
}

void TheApplication::initialize(Poco::Util::Application& self)
{
    // Has to precede the base call: that call initializes the logging subsystem, which reads this
    // key to pick the application's logger.
    config().setString("application.logger", "logging");
    Poco::Util::Application::initialize(self);
}

// Called by the framework during init, before it parses the arguments. The mode options are marked
// repeatable so that a second "-c" reaches its handler and is refused with the text given there,
// instead of being rejected by the framework as a duplicate.
void TheApplication::defineOptions(Poco::Util::OptionSet& options)
{
    Poco::Util::Application::defineOptions(options);
    using Poco::Util::Option;
    using Poco::Util::OptionCallback;
    options.addOption(Option("help", "h", "display help information on command line arguments")
                          .required(false)
                          .repeatable(false)
                          .callback(OptionCallback<TheApplication>(this, &TheApplication::handleHelpOption)));
    options.addOption(Option("install", "i", "install windows service")
                          .required(false)
                          .repeatable(true)
                          .callback(OptionCallback<TheApplication>(this, &TheApplication::handleInstallOption)));
    options.addOption(Option("uninstall", "u", "uninstall windows service")
                          .required(false)
                          .repeatable(true)
                          .callback(OptionCallback<TheApplication>(this, &TheApplication::handleUninstallOption)));
    options.addOption(Option("start", "s", "start windows service")
                          .required(false)
                          .repeatable(true)
                          .callback(OptionCallback<TheApplication>(this, &TheApplication::handleStartOption)));
    options.addOption(Option("stop", "k", "stop windows service")
                          .required(false)
                          .repeatable(true)
                          .callback(OptionCallback<TheApplication>(this, &TheApplication::handleStopOption)));
    options.addOption(Option("console", "c", "start in console mode")
                          .required(false)
                          .repeatable(true)
                          .callback(OptionCallback<TheApplication>(this, &TheApplication::handleConsoleOption)));
    // The argument is mandatory, so a bare "-e" makes init throw. Repeating the option is allowed,
    // and the last value wins because each call overwrites the same key.
    options.addOption(Option("env", "e", "run in the specified environment")
                          .required(false)
                          .repeatable(true)
                          .argument("<env-name>", true)
                          .callback(OptionCallback<TheApplication>(this, &TheApplication::handleEnvironmentOption)));
}

// Sets the mode directly instead of through chooseMode, so help overrides a mode chosen earlier:
// "-i -h" shows help. Stopping the parser makes "-h -i" end the same way, as "-i" is then not
// handled.
void TheApplication::handleHelpOption(const std::string&, const std::string&)
{
    _mode = HelpMode;
    stopOptionsProcessing();
}

// ServiceMode doubles as "nothing chosen yet", so any other value means a mode option came before.
// With "-i -u" the first call stores InstallMode and the second throws the uninstall text; "-c -c"
// is refused likewise.
void TheApplication::chooseMode(Mode mode, const char* refusal)
{
    if (_mode != ServiceMode)
        throw std::logic_error(refusal);
    _mode = mode;
}

void TheApplication::handleInstallOption(const std::string&, const std::string&)
{
    chooseMode(InstallMode, "Install option cannot be combined with other ones.");
}

void TheApplication::handleUninstallOption(const std::string&, const std::string&)
{
    chooseMode(UninstallMode, "Uninstall option cannot be combined with other ones.");
}

void TheApplication::handleStartOption(const std::string&, const std::string&)
{
    chooseMode(StartMode, "Start option cannot be combined with other ones.");
}

void TheApplication::handleStopOption(const std::string&, const std::string&)
{
    chooseMode(StopMode, "Stop option cannot be combined with other ones.");
}

void TheApplication::handleConsoleOption(const std::string&, const std::string&)
{
    chooseMode(ConsoleMode, "Console option cannot be combined with other ones.");
}

void TheApplication::handleEnvironmentOption(const std::string&, const std::string& value)
{
    config().setString("environment", value);
}

// Prints the option set filled by defineOptions, so it is useful only once init has begun. A
// refused command line meets that condition, because the options are defined before parsing
// starts.
void TheApplication::displayHelp(std::ostream& out)
{
    Poco::Util::HelpFormatter formatter(options());
    formatter.setUnixStyle(true);
    formatter.setCommand(commandName());
    formatter.setUsage("zelvo-service [OPTIONS]");
    formatter.format(out);
}

void TheApplication::setupEnvironment()
{
    // An absent and an empty environment are treated alike. The default is written back, so later
    // readers of the key find "production".
    if (config().getString("environment", "").empty())
        config().setString("environment", "production");
    const std::string environment = config().getString("environment");
    _serviceName = config().getString("application.baseName");
    // With the base name "zelvo-service", the environment "test" gives "zelvo-service-test", while
    // production keeps the bare name.
    if (environment != "production")
        _serviceName += "-" + environment;
    _displayName = _serviceName;
}

// Handles exceptions here instead of letting them reach the framework, so that a failure is logged
// with the start-failure text and ends in kStartFailedExitCode.
int TheApplication::main(const std::vector<std::string>&)
{
    try
    {
        setupEnvironment();
        // In a console the log is also shown on the terminal.
        if (_mode == ConsoleMode)
            Poco::Logger::root().setChannel(Poco::AutoPtr<Poco::Channel>(new Poco::ConsoleChannel));
        common::initLogging(common::Service, "", common::kLogPattern);
        logApplicationStart();
        if (_mode == ServiceMode || _mode == ConsoleMode)
        {
            // The lock comes before the files are read and the controller is built, so a second
            // instance leaves without doing either. The one-shot modes skip this block and can run
            // beside a live service.
            if (!acquireSingleInstance())
            {
                common::printError("Another instance of zelvo service is already running, aborting.");
                return kAnotherInstanceExitCode;
            }
            loadEnvironmentConfiguration();
            dumpConfiguration("");
        }
        return runMode();
    }
    catch (const Poco::Exception& e)
    {
        std::string text = e.message().empty() ? e.displayText() : e.message();
        // A nonzero system error code adds its text, giving "<message> : <system text>"; zero adds
        // nothing.
        if (const std::uint32_t code = platform::getLastError())
            text += " : " + common::getSystemErrorText(code);
        logStartFailure(text);
    }
    catch (const std::exception& e)
    {
        logStartFailure(e.what());
    }
    catch (...)
    {
        logStartFailure("unrecognized error");
    }
    logApplicationEnd();
    return kStartFailedExitCode;
}

int TheApplication::runMode()
{
    switch (_mode)
    {
    case HelpMode:
        displayHelp(std::cout);
        return 0;
    case InstallMode:
        // Registration must come first, since setServiceRecoveryActions does nothing but log when
        // the service is not registered.
        installService(_serviceName, _displayName,
                       "Responsible for installing, updating, repairing and uninstalling Zelvo software");
        setServiceRecoveryActions(_serviceName);
        return 0;
    case UninstallMode:
        uninstallService(_serviceName);
        return 0;
    case StartMode:
        // Only probes the lock and does not take it, because the service about to be started needs
        // it for itself.
        if (isAnotherInstanceRunning())
        {
            LOG_ERROR(rootLogger(), "only one instance of the application is allowed to run.");
            return kAnotherInstanceExitCode;
        }
        startService(_serviceName);
        return 0;
    case StopMode:
        stopService(_serviceName);
        return 0;
    case ServiceMode:
    case ConsoleMode:
        break;
    }
    // Only service and console mode get here; the other cases have returned, without logging the
    // end banner.
    const int code = runController();
    logApplicationEnd();
    return code;
}

// The runners get a raw pointer, so the shared_ptr here must outlive them. Each runner is confined
// to its own block and is gone before the controller is released.
int TheApplication::runController()
{
    auto controller = std::make_shared<Controller>(&config(), true);
    int code = 0;
    if (_mode == ConsoleMode)
    {
        Console console(controller.get());
        code = console.run();
    }
    else
    {
        WindowsService runner(controller.get(), _serviceName);
        code = runner.run();
    }
    controller.reset();
    return code;
}

// The lock object is kept in a member so that it lives as long as the application. The mutex name
// does not include the environment, so instances of different environments compete for the same
// lock.
bool TheApplication::acquireSingleInstance()
{
    _instanceLock = std::make_unique<platform::InstanceLock>(kInstanceMutexName);
    return _instanceLock->tryAcquire();
}

bool TheApplication::isAnotherInstanceRunning()
{
    return platform::InstanceLock::isHeldElsewhere(kInstanceMutexName);
}

void TheApplication::loadEnvironmentConfiguration()
{
    const Poco::Path folder = programFolder(config().getString("application.path"));
    const std::string environmentFile = Poco::Path(folder, _serviceName + ".properties").toString();
    // Without this file the function ends here, and the user override is not looked for either.
    if (!Poco::File(environmentFile).exists())
    {
        LOG_WARNING(rootLogger(), "Environment configuration file does not exist: " << environmentFile);
        return;
    }
    LOG_INFO(rootLogger(), "Loading environment configuration: " << environmentFile);
    loadConfiguration(environmentFile, 0);
    const std::string overrideFile = Poco::Path(folder.parent(), _serviceName + ".properties").toString();
    if (Poco::File(overrideFile).exists())
    {
        LOG_INFO(rootLogger(), "Loading user override: " << overrideFile);
        // Both files load at priority 0, where the one added later is searched first, so the
        // override wins for keys present in both. Values set at run time, such as "environment"
        // from -e, rank above both files.
        loadConfiguration(overrideFile, 0);
    }
    else
    {
        LOG_INFO(rootLogger(), "User override: " << overrideFile << " is not found");
    }
}

// Walks the key tree depth first: the empty prefix lists the top-level keys, and each call adds
// one name, as in "mainServer" and then "mainServer.port". A key without children is a leaf and is
// logged. The raw string is used, so ${...} references appear as written, not expanded.
void TheApplication::dumpConfiguration(const std::string& prefix)
{
    try
    {
        Poco::Util::AbstractConfiguration::Keys keys;
        config().keys(prefix, keys);
        if (keys.empty())
        {
            if (!prefix.empty() && config().hasProperty(prefix))
                LOG_INFO(rootLogger(), boost::format("Configuration: %1% = %2%") % prefix
                                           % maskedConfigurationValue(prefix, config().getRawString(prefix)));
            return;
        }
        for (const std::string& key : keys)
            dumpConfiguration(prefix.empty() ? key : prefix + "." + key);
    }
    catch (...)
    {
        // One unreadable key does not end the dump of its siblings.
    }
}

} // namespace service
