// A program started for the uninstall: hidden (its standard streams on /dev/null, a session
// of its own), by argument vector, in the program's own folder, with our environment.
#pragma once

#include "platform/Process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace skin {

struct ProcessRecord
{
    platform::Process process;     // empty unless the start succeeded
    std::uint32_t launchError = 0; // the Windows error of a failed start, else 0
};

// Starts programPath (a Windows path; our Linux programs drop its ".exe") with the arguments,
// which follow it as one argv element each. Throws std::runtime_error "Failed to launch:
// <program path>, CreateProcess failed : <error>" when nothing was started; a path without a
// folder is never looked for anywhere (ERROR_DIRECTORY, as Windows answers for it).
ProcessRecord launchProgram(const std::string& programPath, const std::vector<std::string>& arguments);

} // namespace skin
