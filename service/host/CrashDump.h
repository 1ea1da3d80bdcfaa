// Crash dumps of the service program: a fatal signal writes a dump into the folder "crashdump"
// beside the program (made when missing), named after the program and the local time
// ("zelvo-service_2024-03-05_17-04-09.dmp"), whatever the environment; then the process ends
// by that signal. A static CrashDumpGuard in the program installs the writer before main runs.
#pragma once

#include <string>

namespace service {

// Stores the dump name ("Application" when empty) and installs the writer.
void installCrashDumpHandler(const std::string& name);
// Installs the writer again with the stored name, when one was installed: the application
// framework puts its own handlers of some fatal signals in place when it is constructed.
void reinstallCrashDumpHandler();
// The dump folder: "crashdump" in the program's folder (host path).
std::string crashDumpFolder();
// "_%Y-%m-%d_%H-%M-%S" of the present local time.
std::string crashDumpTimeSuffix();

class CrashDumpGuard
{
public:
    CrashDumpGuard();
};

} // namespace service
