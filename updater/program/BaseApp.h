// BaseApp: the updater program's application on the framework's application class. It
// defines the common options, layers the configuration (options, then the program's
// properties file, then the user override file, then the system's keys), sets up logging,
// owns the process-wide singletons from initialize to uninitialize, and in main runs one
// command handler with its progress printer and events link, reporting the outcome to the
// service as "error" and "exit" events.
//
// Exit codes: 0 when the work ended normally or the help was shown; 70 when the work failed
// or was stopped; 78 (updaterMain) when the command line was rejected.
//
// Threads: everything here runs on the main thread.
#pragma once

#include <Poco/Util/Application.h>

#include <memory>
#include <string>

namespace Patcher {

class CmdHandler;
class IPCModlue;

class BaseApp : public Poco::Util::Application
{
public:
    static constexpr int kExitOk = 0;
    static constexpr int kExitFailure = 70;
    static constexpr int kExitUsage = 78;
    // Another updater works in the same game folder; this one touched nothing.
    static constexpr int kExitBusy = 75;

    BaseApp();

    // The layers of the two properties files: the program's (found in the program's folder or
    // the nearest parent that has one) and, when it exists, the user override file in the
    // program's folder, consulted in that order behind the options (the override right behind
    // the program's file), so the program's file answers first and the override only fills in.
    // Returns the number of files loaded.
    static int loadConfigurationFiles(Poco::Util::LayeredConfiguration& configuration, const std::string& programPath);
    // "<folder of the program>/<base name>.user.properties".
    static std::string userOverridePath(const std::string& programPath);
    // The log file path from app.log-file, formatted as a log pattern at the current time.
    static std::string formatLogFilePath(const std::string& pattern);

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    int main(const std::vector<std::string>& arguments) override;

    virtual void defineAppOptions(Poco::Util::OptionSet& options) = 0;
    virtual std::shared_ptr<CmdHandler> createCmdHandler() = 0;

private:
    void handleHelp(const std::string& name, const std::string& value);
    void displayHelp();
    void setupLogging();
    void disableLogging();
    void logConfiguration();
    void loadWeights();
    int runHandler(std::shared_ptr<IPCModlue>& ipc, std::shared_ptr<CmdHandler>& handler);
    void sendToIpc(const std::shared_ptr<IPCModlue>& ipc, const std::string& text);
    void releaseSingletons();

    bool helpRequested_ = false;
};

// The program's entry: UTF-8 arguments, returns the exit code.
int updaterMain(int argc, char** argv);

} // namespace Patcher
