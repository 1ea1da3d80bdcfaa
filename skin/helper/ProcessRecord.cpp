/*
 * Starts a program from its Windows path and hands the running process back in a record. The path
 * is split at its last separator to get the working folder, both parts are turned into host paths,
 * and a failure at any of these steps becomes one exception text with a Windows error number.
 */
#include "skin/helper/ProcessRecord.h"

#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"

#include <stdexcept>

namespace skin {

namespace {

constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorDirectory = 267;

[[noreturn]] void launchFailed(const std::string& programPath, std::uint32_t error)
{
    throw std::runtime_error("Failed to launch: " + programPath + ", CreateProcess failed : " + std::to_string(error));
}

} // namespace

ProcessRecord launchProgram(const std::string& programPath, const std::vector<std::string>& arguments)
{
    ProcessRecord record;
    const std::size_t separator = programPath.find_last_of("\\/");
    // "zelvoupdater.exe" has no separator, and "\zelvoupdater.exe" has nothing before it; neither
    // names a folder to run in.
    if (separator == std::string::npos || separator == 0)
    {
        record.launchError = kErrorDirectory;
        launchFailed(programPath, record.launchError);
    }
    platform::ProcessStartOptions options;
    try
    {
        options.program = platform::programHostPath(programPath);
        options.workingFolder = platform::hostPath(programPath.substr(0, separator));
    }
    catch (const std::exception&)
    {
        record.launchError = kErrorInvalidName;
        launchFailed(programPath, record.launchError);
    }
    // The program sees the Windows path as its argv[0], although the file executed is the host
    // path in options.program.
    options.arguments.push_back(programPath);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.streams = platform::StandardStreams::Null;
    options.newSession = true;
    platform::ProcessStartResult started = platform::startProcess(options);
    if (!started.process)
    {
        record.launchError = platform::windowsErrorFromErrno(started.error);
        launchFailed(programPath, record.launchError);
    }
    record.process = std::move(started.process);
    return record;
}

} // namespace skin
