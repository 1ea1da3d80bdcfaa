// GetModuleFileNameW(NULL): the running program's own path.
#pragma once

#include <string>

namespace platform {

// The running executable's full path in Windows form (from /proc/self/exe), "" on failure
// (last error set).
std::string getModuleFileName();

// The same, as a host path.
std::string getModuleHostPath();

} // namespace platform
