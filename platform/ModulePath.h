// GetModuleFileNameW(NULL): the running program's own path.
#pragma once

#include <string>

namespace platform {

// The running executable's full path in Windows form (from /proc/self/exe), "" on failure
// (last error set).
std::string getModuleFileName();

// The same, as a host path.
std::string getModuleHostPath();

// The host folder that holds the running executable, without a trailing '/' ("/opt/zelvo");
// "." when the executable's path cannot be read (last error set). A shared library that needs
// its own folder (the browser plug-in) asks the dynamic loader instead: this is the program's.
std::string getModuleHostFolder();

} // namespace platform
