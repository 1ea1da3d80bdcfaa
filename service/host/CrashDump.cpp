/*
 * Keeps one dump name for the whole process under a mutex and passes it, with a folder derived
 * from the program's path, to the platform's crash handler. Reinstalling reuses the name stored by
 * the last installation.
 */
#include "service/host/CrashDump.h"

#include "platform/CrashHandler.h"
#include "platform/ModulePath.h"

#include <ctime>
#include <mutex>

namespace service {

namespace {

std::mutex nameMutex;
// Built on first use, so a guard constructed during static initialisation finds the string ready.
// Callers hold nameMutex.
std::string& storedName()
{
    static std::string name;
    return name;
}

} // namespace

std::string crashDumpFolder()
{
    const std::string program = platform::getModuleHostPath();
    const std::size_t slash = program.rfind('/');
    // "/opt/app/service" gives "/opt/app/crashdump"; a path without a slash gives the relative
    // "crashdump".
    return slash == std::string::npos ? std::string("crashdump") : program.substr(0, slash + 1) + "crashdump";
}

std::string crashDumpTimeSuffix()
{
    return platform::crashDumpTimeSuffix(std::time(nullptr));
}

void installCrashDumpHandler(const std::string& name)
{
    std::lock_guard<std::mutex> lock(nameMutex);
    storedName() = name.empty() ? std::string("Application") : name;
    platform::installCrashHandler(crashDumpFolder(), storedName());
}

void reinstallCrashDumpHandler()
{
    std::lock_guard<std::mutex> lock(nameMutex);
    if (!storedName().empty())
        platform::installCrashHandler(crashDumpFolder(), storedName());
}

CrashDumpGuard::CrashDumpGuard()
{
    installCrashDumpHandler("zelvo-service");
}

} // namespace service
