/*
 * Carries the updater from the command line to its exit code on top of Poco's Application.
 * updaterMain() calls init, which parses the options into the configuration, then run, which calls
 * initialize(), main() and uninitialize(). initialize() creates the shared singletons, loads the
 * property files and sets up logging. main() lets runHandler() build and execute the command
 * handler, and turns exceptions into log lines, IPC messages and an exit code. The layered
 * configuration is the common state: options, files and defaults meet there and later steps read
 * only from it.
 */
#include "updater/program/BaseApp.h"

#include "common/InterruptionToken.h"
#include "common/Log.h"
#include "common/LogMaskingChannel.h"
#include "common/Logging.h"
#include "common/UpdaterError.h"
#include "common/Utilities.h"
#include "platform/Paths.h"
#include "updater/app/ConsoleOutput.h"
#include "updater/app/PatcherConsoleChannel.h"
#include "updater/app/ProgressPrinters.h"
#include "updater/app/ScopedTimeCalculator.h"
#include "updater/app/TaskWeights.h"
#include "updater/app/TextFormat.h"
#include "updater/distribution/DiscGuard.h"
#include "updater/distribution/RootStorage.h"
#include "updater/program/CmdHandler.h"
#include "updater/program/ConsoleControl.h"
#include "updater/program/EventMessages.h"
#include "updater/program/IPCModlue.h"
#include "updater/program/RegistrationToken.h"
#include "updater/program/UpdaterApp.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/IntValidator.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionCallback.h>
#include <Poco/Util/OptionSet.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <vector>

#include <sys/resource.h>

namespace Patcher {

namespace {

// Poco asks layers with lower numbers first, so at 50 these defaults answer only after the
// program's property file at 0 and the user's file at 1.
constexpr int kDefaultsPriority = 50;

// Cuts at the last separator of either kind: "logs/a.log" gives "logs". Both "a.log" and "/a.log"
// give an empty string, which the caller takes as no folder to create.
std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Walks down the configuration tree and gathers full dotted names of the leaves, such as
// "application.name" for the prefix "application". A key that has children is not listed itself,
// and a prefix that does not exist adds nothing.
void collectKeys(const Poco::Util::AbstractConfiguration& configuration, const std::string& key,
                 std::vector<std::string>& keys)
{
    Poco::Util::AbstractConfiguration::Keys children;
    configuration.keys(key, children);
    if (children.empty())
    {
        if (configuration.has(key))
            keys.push_back(key);
        return;
    }
    for (const std::string& child : children)
        collectKeys(configuration, key + "." + child, keys);
}

} // namespace

BaseApp::BaseApp()
{
    setUnixOptions(true);
}

// ---- configuration ----

std::string BaseApp::userOverridePath(const std::string& programPath)
{
    const Poco::Path path(programPath);
    return Poco::Path(path.parent(), path.getBaseName() + ".user.properties").toString();
}

// Looks for the program's property file beside the program and then in each parent folder up to
// the root, and stops at the first hit. For /opt/app/bin/updater it tries
// /opt/app/bin/updater.properties, then /opt/app/updater.properties, and so on. The user's file is
// looked for only beside the program. Returns how many files were loaded, from 0 to 2.
int BaseApp::loadConfigurationFiles(Poco::Util::LayeredConfiguration& configuration, const std::string& programPath)
{
    int loaded = 0;
    const Poco::Path program(programPath);
    Poco::Path folder = program.parent();
    const std::string name = program.getBaseName() + ".properties";
    while (true)
    {
        const Poco::Path candidate(folder, name);
        if (Poco::File(candidate).exists())
        {
            configuration.add(new Poco::Util::PropertyFileConfiguration(candidate.toString()), 0, false);
            ++loaded;
            break;
        }
        if (folder.depth() == 0)
            break;
        folder.popDirectory();
    }
    const std::string override = userOverridePath(programPath);
    if (Poco::File(override).exists())
    {
        LOG_INFO(Poco::Logger::get("ApplicationStartup"), "Loading user override: " << override);
        // The framework consults the layer added last first among equal priorities, so the
        // override goes one step behind to leave the program's file answering first.
        configuration.add(new Poco::Util::PropertyFileConfiguration(override), 1, false);
        ++loaded;
    }
    return loaded;
}

// ---- options ----

void BaseApp::defineOptions(Poco::Util::OptionSet& options)
{
    using Poco::Util::Option;
    // A bound option is written by Poco into the configuration under the name given to binding, in
    // a layer asked before the property files. A value from the command line therefore wins over
    // the same key in a file, and the rest of the code need not know where it came from.
    Application::defineOptions(options);
    options.addOption(Option("help", "h", "display help information on command line arguments")
                          .required(false)
                          .repeatable(false)
                          .callback(Poco::Util::OptionCallback<BaseApp>(this, &BaseApp::handleHelp)));
    options.addOption(Option("progress", "p", "how to display progress in the console")
                          .required(false)
                          .repeatable(false)
                          .argument("value")
                          .binding("app.progress"));
    options.addOption(Option("log-dir", "l", "application log directory")
                          .required(false)
                          .repeatable(false)
                          .argument("value")
                          .binding("log.dir"));
    options.addOption(Option("log-file", "r", "log file name relative to log.dir without extension")
                          .required(false)
                          .repeatable(false)
                          .argument("value")
                          .binding("log.file"));
    // Used only together with server-port: runHandler() connects when both are given and neither
    // is 0.
    options.addOption(Option("game-id", "g", "IPC communication registration id")
                          .required(false)
                          .repeatable(false)
                          .argument("value")
                          .binding("game-id"));
    options.addOption(Option("server-port", "s", "server port to send work progress")
                          .required(false)
                          .repeatable(false)
                          .argument("value")
                          .binding("server-port"));
    options.addOption(Option("progress-update-freq", "F", "progress update frequency in milliseconds")
                          .required(false)
                          .repeatable(false)
                          .argument("value")
                          .binding("app.progress-update-freq"));
    defineAppOptions(options);
}

void BaseApp::handleHelp(const std::string&, const std::string&)
{
    // Options are parsed before initialize() and main() run, so the flag is what tells main()
    // later to return without doing any work. The arguments after the help option are not
    // processed.
    helpRequested_ = true;
    displayHelp();
    stopOptionsProcessing();
}

void BaseApp::displayHelp()
{
    Poco::Util::HelpFormatter formatter(options());
    formatter.setUnixStyle(true);
    formatter.setCommand(commandName());
    formatter.setUsage("[options] ...");
    formatter.format(std::cout);
    std::cout.flush();
}

// ---- start-up and shut-down ----

void BaseApp::initialize(Poco::Util::Application& self)
{
    try
    {
        // The order matters. The console channel class must be registered and the property files
        // loaded before Application::initialize, because Poco's logging subsystem builds its
        // channels from the configuration there. setupLogging() then works on the loggers that
        // step produced.
        ConsoleOutput::create();
        DiscGuard::create();
        PatcherConsoleChannel::registerChannelClass();
        loadConfigurationFiles(config(), config().getString("application.path"));
        Application::initialize(self);
        setupLogging();
        RootStorage::create();
        TaskWeights::create();
    }
    catch (...)
    {
        // Called however far the steps above got, so destroy() also runs for singletons that were
        // not created yet and has to cope with that.
        releaseSingletons();
        throw;
    }
}

void BaseApp::uninitialize()
{
    // Takes things down in the reverse order of initialize(), with the framework's own shutdown
    // between the singletons made after it and those made before it.
    TaskWeights::destroy();
    RootStorage::destroy();
    Application::uninitialize();
    DiscGuard::destroy();
    ConsoleOutput::destroy();
}

void BaseApp::releaseSingletons()
{
    TaskWeights::destroy();
    RootStorage::destroy();
    DiscGuard::destroy();
    ConsoleOutput::destroy();
}

// ---- logging ----

std::string BaseApp::formatLogFilePath(const std::string& pattern)
{
    // The path is treated as a Poco log pattern and filled in with the current local time:
    // "run-%H%M.log" at 14:05 becomes "run-1405.log". A percent sign in the path is therefore read
    // as the start of a placeholder. An empty pattern gives an empty path, which setupLogging()
    // takes as logging switched off.
    if (pattern.empty())
        return std::string();
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter(pattern));
    formatter->setProperty("times", "local");
    const Poco::Message stamp("", "", Poco::Message::PRIO_INFORMATION);
    std::string path;
    formatter->format(stamp, path);
    return path;
}

void BaseApp::disableLogging()
{
    // With an empty name Poco applies the level to every logger that exists so far. Level 0 lies
    // below the most severe priority, fatal at 1, so not even fatal messages pass.
    Poco::Logger::setLevel("", 0);
    Poco::Logger::get("vav").setLevel(0);
    logger().setLevel(0);
}

void BaseApp::setupLogging()
{
    try
    {
        // Logging is optional: without a file name, or after a Poco exception on the way, it is
        // turned off and the start goes on.
        const std::string logFile = config().getString("log.file", "");
        if (logFile.empty())
        {
            disableLogging();
            return;
        }
        if (!config().has("log.dir"))
        {
            // The user's log folder of the updater, unless a layer names another one.
            Poco::AutoPtr<Poco::Util::MapConfiguration> defaults(new Poco::Util::MapConfiguration);
            defaults->setString("log.dir", common::getLogDirectory(common::Updater));
            config().add(defaults, kDefaultsPriority, false);
        }
        // Poco expands ${...} references when a value is read, so the default for log.dir has to
        // be in place before this line for a value that refers to it.
        const std::string path = formatLogFilePath(config().getString("app.log-file", ""));
        const std::string folder = parentOf(path);
        if (!folder.empty())
        {
            // The policy is a local copy; its logger is taken out because the log output is not
            // set up yet at this point. Failures are printed to the console instead.
            Utilities::RetryPolicy policy = Utilities::defaultRetryPolicy();
            policy.logger = nullptr;
            try
            {
                Utilities::createFolder(folder, &policy);
            }
            catch (const Poco::Exception& error)
            {
                common::printError("Failed to create log file root directory. Logging disabled. Details: "
                                   + error.displayText());
                disableLogging();
                return;
            }
            catch (...)
            {
                common::printError("Failed to create log file root directory. Logging disabled.");
                disableLogging();
                return;
            }
        }
        if (path.empty())
        {
            disableLogging();
            return;
        }
        Poco::Logger& fileLogger = Poco::Logger::get("FileLogger");
        Poco::Logger& consoleLogger = Poco::Logger::get("ConsoleLogger");
        // The file channel is required and the console channel is not. The exception is caught at
        // the end of this method, which prints the reason and disables logging.
        if (fileLogger.getChannel() == nullptr)
            throw Poco::InvalidAccessException("the logger FileLogger has no channel");
        fileLogger.getChannel()->setProperty("path", platform::hostPath(path));
        Poco::AutoPtr<Poco::SplitterChannel> splitter(new Poco::SplitterChannel);
        splitter->addChannel(fileLogger.getChannel());
        if (consoleLogger.getChannel() != nullptr)
            splitter->addChannel(consoleLogger.getChannel());
        // Secrets are masked before either channel sees a line.
        Poco::AutoPtr<Poco::Channel> masking(new common::LogMaskingChannel(splitter));
        // In Poco a higher number is more verbose: with the file logger at debug, 7, and the
        // console logger at information, 6, the result is 7. The splitter passes lines to the
        // channels and not to the two loggers, so their own levels do not filter these lines
        // again.
        const int level = std::max(fileLogger.getLevel(), consoleLogger.getLevel());
        // Every logger made so far writes through the splitter, at the more verbose level;
        // the two that feed it keep their own channels.
        std::vector<std::string> names;
        Poco::Logger::names(names);
        for (const std::string& name : names)
        {
            if (name == "FileLogger" || name == "ConsoleLogger")
                continue;
            Poco::Logger::get(name).setChannel(masking);
            Poco::Logger::get(name).setLevel(level);
        }
        // A logger created later takes its channel and level from its nearest existing ancestor,
        // in the end the root. Without this, such loggers would miss the masking and the chosen
        // level.
        Poco::Logger::root().setChannel(masking);
        Poco::Logger::root().setLevel(level);
        logger().setChannel(masking);
        logger().setLevel(level);
    }
    catch (const Poco::Exception& error)
    {
        common::printError("Logging will be disabled. Details: " + error.displayText());
        disableLogging();
    }
}

void BaseApp::logConfiguration()
{
    std::vector<std::string> keys;
    collectKeys(config(), "application", keys);
    collectKeys(config(), "system", keys);
    // The longest key sets the column width, so that the equal signs line up: with a longest key
    // of 16 characters, one of 11 gets five blanks.
    std::size_t width = 0;
    for (const std::string& key : keys)
        width = std::max(width, key.size());
    for (const std::string& key : keys)
    {
        std::string value;
        try
        {
            // The raw value leaves ${...} references as written, so the log shows what was
            // configured and not what it expands to. A key that fails to read shows the error's
            // text in place of its value, and the listing goes on.
            value = config().getRawString(key, "");
        }
        catch (const Poco::Exception& error)
        {
            value = error.displayText();
        }
        std::string padded = key;
        padded.resize(width, ' ');
        LOG_INFO(logger(), padded << " = " << value);
    }
    LOG_NOTICE(logger(), ".");
}

void BaseApp::loadWeights()
{
    // Poco's application.dir already ends with a separator, so none is added. With src.name set to
    // "base" the file is weights-base.txt, and without a name it is weights.txt. If the folder
    // cannot be created, the weights already in TaskWeights stay in use.
    const std::string folder = config().getString("application.dir", "") + "weights";
    if (!Utilities::tryCreateFolder(folder))
        return;
    const std::string name = config().getString("src.name", "");
    const std::string file = "weights" + (name.empty() ? std::string() : "-" + name) + ".txt";
    TaskWeights::instance().overrideDefaults(folder + "/" + file);
}

// ---- the run ----

void BaseApp::sendToIpc(const std::shared_ptr<IPCModlue>& ipc, const std::string& text)
{
    // Having no IPC is a normal case and is passed over silently. A failed send is only logged, so
    // it changes neither the run nor its exit code.
    if (ipc && !ipc->send(text))
        LOG_WARNING(logger(), "Failed to send message to IPC.");
}

// Hands the IPC link and the handler back through references, not as a result, because main()
// still needs them after an exception: the link to report the error, and both to destroy them in
// the right order.
int BaseApp::runHandler(std::shared_ptr<IPCModlue>& ipc, std::shared_ptr<CmdHandler>& handler)
{
    const int gameId = config().getInt("game-id", 0);
    const int serverPort = config().getInt("server-port", 0);
    handler = createCmdHandler();
    if (!handler)
    {
        ConsoleOutput::instance().print("Dummy launch.\n", false);
        LOG_ERROR(logger(), "Dummy launch.");
        return kExitFailure;
    }
    std::unique_ptr<TotalProgress> progress =
        createProgressPrinter(config().getString("app.progress", ""), config().getInt("app.progress-update-freq", 1000),
                              config().getString("wnd.handle", ""));
    if (gameId != 0 && serverPort != 0)
    {
        // The link gets a bare pointer to the handler and does not own it, so the handler must
        // outlive it. main() resets them in that order.
        ipc = std::make_shared<IPCModlue>(handler.get(), gameId);
        Poco::Logger::get("IPCLogger").setChannel(logger().getChannel());
        ipc->connect(static_cast<std::uint16_t>(serverPort));
    }
    loadWeights();
    handler->setProgress(progress.get());
    // There may be no progress printer, in which case the handler runs with a null progress. The
    // link added as an observer is owned by main() and so outlives the printer.
    if (progress)
    {
        progress->start("Progress monitoring started...");
        if (ipc)
            progress->addObserver(ipc.get());
    }
    handler->execute();
    progress.reset();
    handler->setProgress(nullptr);
    return kExitOk;
}

int BaseApp::main(const std::vector<std::string>&)
{
    // The level is raised so that messages below warning from the shutdown do not follow the help
    // text.
    if (helpRequested_)
    {
        logger().setLevel(Poco::Message::PRIO_WARNING);
        return kExitOk;
    }
    // Failure is the starting value, so the exception branches that do not set a result end with
    // it; only a busy folder gets a code of its own.
    int result = kExitFailure;
    std::string version;
    Utilities::getFileVersion(config().getString("application.path", ""), version);
    LOG_NOTICE(logger(), Utilities::centerText("Application started (v" + version + ")", '=', 80));
    logConfiguration();

    std::shared_ptr<IPCModlue> ipc;
    std::shared_ptr<CmdHandler> handler;
    {
        // The inner block bounds the timer's life: it ends before the exit message goes out and
        // before the closing log lines.
        ScopedTimeCalculator timer(logger(), "Application working");
        try
        {
            result = runHandler(ipc, handler);
            // Without a handler no link was made either, as runHandler() creates the handler
            // first. There is nobody to notify, and the closing lines are skipped.
            if (result != kExitOk && !handler)
                return result;
        }
        catch (const FolderBusy& error)
        {
            LOG_ERROR(logger(), error.displayText() << ", Code: " << error.code());
            sendToIpc(ipc, errorMessage(errorTypeName(typeid(error)), error.displayText(), error.code()));
            result = kExitBusy;
        }
        catch (const Interrupted& error)
        {
            LOG_ERROR(logger(), "INTERRUPTED: " << error.message());
            sendToIpc(ipc, errorMessage(errorTypeName(typeid(error)), error.displayText(), error.code()));
        }
        catch (const Poco::Exception& error)
        {
            LOG_ERROR(logger(), error.displayText() << ", Code: " << error.code());
            sendToIpc(ipc, errorMessage(errorTypeName(typeid(error)), error.displayText(), error.code()));
        }
        catch (const std::exception& error)
        {
            // Standard exceptions carry no code, so a fixed 7 is sent for them and 8 for anything
            // unknown, while the branches above send the exception's own code. Poco::Exception
            // derives from std::exception and therefore has to be caught before it.
            const std::string text = std::string("std::exception: ") + error.what();
            LOG_ERROR(logger(), text);
            sendToIpc(ipc, errorMessage(text, 7));
        }
        catch (...)
        {
            const std::string text = "unknown exception at BaseApp::main";
            LOG_ERROR(logger(), text);
            sendToIpc(ipc, errorMessage(text, 8));
        }
    }
    // Sent after any error message and while the link still exists, for success as well as
    // failure.
    sendToIpc(ipc, exitMessage(result));
    ipc.reset();
    handler.reset();

    // Covers this process only, not its children, and logs whole seconds: 1.9 seconds of user time
    // shows as 1.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    LOG_INFO(logger(), "CPU usage: userTime " << usage.ru_utime.tv_sec << " seconds, kernelTime "
                                              << usage.ru_stime.tv_sec << " seconds.");
    LOG_INFO(logger(), "Return value: " << result);
    LOG_NOTICE(logger(), Utilities::centerText("Application ended", '=', 80));
    // Comes after the last line, so that messages below warning from uninitialize() do not follow
    // "Application ended".
    logger().setLevel(Poco::Message::PRIO_WARNING);
    return result;
}

// ---- entry ----

int updaterMain(int argc, char** argv)
{
    // Before any thread: the token leaves the environment, the console signals are blocked.
    takeRegistrationToken();
    // Declared before the application, so it is destroyed after it and stays in place through the
    // whole run and shutdown.
    ConsoleControl consoleControl;
    Poco::AutoPtr<UpdaterApp> application(new UpdaterApp);
    try
    {
        // A bad command line ends here with the usage code, before initialize() has created
        // anything.
        application->init(argc, argv);
    }
    catch (const Poco::Exception& error)
    {
        application->logger().log(error);
        return BaseApp::kExitUsage;
    }
    try
    {
        // main() turns its handler's exceptions into exit codes itself, so what the branches below
        // mainly see is a failed initialize(). They print to the console, as logging may not be
        // set up by then.
        return application->run();
    }
    catch (const Poco::Exception& error)
    {
        common::printError(error.displayText());
    }
    catch (const std::exception& error)
    {
        common::printError(std::string("exception: ") + error.what());
    }
    return BaseApp::kExitUsage;
}

} // namespace Patcher
