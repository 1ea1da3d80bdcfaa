/*
 * Launches the zelvo-service program from the folder of the plug-in module and hands the running
 * process to the caller. The folder comes from Helper::GetPluginPaths and must be absolute before
 * a program path is built from it. Success moves the process into the caller's object; on failure
 * that object is left as it was and the error is logged.
 */
#include "plugin/ServiceStart.h"

#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "platform/LastError.h"
#include "platform/ProcessStart.h"
#include "plugin/Helper.h"

#include <Poco/Logger.h>

namespace Helper {

bool StartZelvoService(platform::Process& started)
{
    Poco::Logger& logger = Poco::Logger::get("Helper");
    std::string folder;
    std::string modulePath;
    GetPluginPaths(folder, modulePath);
    // Without the module's own folder the name alone would run whatever "zelvo-service" lies
    // in the browser's current folder.
    if (folder.empty() || folder.front() != '/')
    {
        LOG_ERROR(logger, "Helper::StartZelvoService() failed to launch: the plug-in's own folder is unknown (\""
                              << folder << "\"), zelvo-service is not looked for elsewhere");
        return false;
    }
    // No separator is added, so the folder has to end with a slash: "/opt/a/" gives
    // "/opt/a/zelvo-service".
    const std::string program = folder + "zelvo-service";
    platform::ProcessStartOptions options;
    options.program = program;
    // The list is the whole argument vector, so its first entry is the program's own name and "-s"
    // is the first real argument.
    options.arguments = {"zelvo-service", "-s"};
    options.workingFolder = folder;
    options.newSession = true;
    platform::ProcessStartResult result = platform::startProcess(options);
    if (result.process)
    {
        LOG_INFO(logger, "Helper::StartZelvoService() launched: " << program);
        started = std::move(result.process);
        return true;
    }
    // The errno value is mapped to a Windows code because getSystemErrorText is given that form;
    // the log shows both numbers.
    const std::uint32_t code = platform::windowsErrorFromErrno(result.error);
    LOG_INFO(logger, "dir=\"" << folder << "\"");
    LOG_ERROR(logger, "Helper::StartZelvoService() failed to launch: " << program << ", result = " << result.error
                                                                       << ", err = " << code
                                                                       << common::getSystemErrorText(code));
    return false;
}

} // namespace Helper
