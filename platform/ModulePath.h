// GetModuleFileNameW(NULL): the running program's own path.
#pragma once

#include <string>

#include <sys/types.h>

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

// A program's base name: the file name of its executable's path without the last extension
// ("/usr/bin/python3.11" gives "python3"; a leading dot is no extension).
std::string programBaseName(const std::string& path);

// The base name of the program the process runs, from /proc/<pid>/exe. A program replaced or
// removed on disk while it runs keeps its name (the kernel adds " (deleted)" to the link).
// "" when the link cannot be read; errno then tells why (EACCES or EPERM for a process of
// another user, ENOENT for no such process).
std::string getProgramBaseName(pid_t pid);

} // namespace platform
