// zelvo-tray: the notification-area companion of the service.
#include "common/Localization.h"
#include "common/Log.h"
#include "common/Logging.h"
#include "common/PlatformUtilities.h"
#include "common/Utilities.h"
#include "platform/ModulePath.h"
#include "tray/SingleInstanceGuard.h"
#include "tray/TrayApplication.h"

#include <Poco/Logger.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

void logVersion(Poco::Logger& log)
{
    const std::string path = Utilities::getModulePath();
    std::string version;
    // 0 means the version was read; any other result is treated as a system error number and
    // logged as its text.
    const int result = Utilities::getFileVersion(path, version);
    if (result != 0)
        LOG_ERROR(log, "Utilities::getFileVersion function call failed with param \""
                           << path << "\". additional info: "
                           << common::getSystemErrorText(static_cast<std::uint32_t>(result)));
    else
        LOG_INFO(log, "ZelvoTray version: " << version);
}

} // namespace

int main(int argc, char** argv)
{
    // Declared outside both try blocks so that it lives until main returns and covers the whole
    // run.
    tray::SingleInstanceGuard guard;
    try
    {
        // A second instance leaves before logging is set up, so it writes nothing to the log and
        // still exits with 0.
        if (guard.isAnotherInstanceRunning())
            return 0;
    }
    catch (...)
    {
        // Without a place for the mark the tray still runs: better two icons than none.
    }
    int result = 0;
    try
    {
        // Comes first in this block because the steps after it write to the log.
        common::initLogging(common::Tray, "", common::kLogPattern);
        Poco::Logger& log = Poco::Logger::get("tray");
        LOG_INFO(log, "--------- TRAY APPLICATION STARTED -------------------------------");
        common::Localization::initialize();
        logVersion(log);
        // result changes only when Run returns; if an exception ends the run earlier, it is logged
        // below and the exit code stays 0.
        result = tray::Run(std::vector<std::string>(argv, argv + argc), platform::getModuleHostFolder());
        LOG_INFO(log, "--------- TRAY APPLICATION STOPPED -------------------------------");
        common::Localization::destroy();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(Poco::Logger::get("tray"), "Exception std: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(Poco::Logger::get("tray"), "Exception");
    }
    return result;
}
