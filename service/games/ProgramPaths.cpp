/*
 * Turns a program's number into its path beside the running program, and reads version and
 * presence from the host file behind a path. Paths keep the backslash form until hostFileOf
 * translates them for file access.
 */
#include "service/games/ProgramPaths.h"

#include "platform/FileFacts.h"
#include "platform/FileVersion.h"
#include "platform/ModulePath.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"

#include <sys/stat.h>

#include <cstdint>

namespace Helper {

namespace {

// A number without a file, such as 5, gives an empty name, so GetProgramPath then returns the
// folder with its closing backslash.
const char* programFile(unsigned kind)
{
    switch (kind)
    {
    case 0:
        return "zelvo-service.exe";
    case 1:
        return "nppluginzelvo.dll";
    case 2:
        return "zelvo-tray.exe";
    case 3:
        return "zelvo-ui.exe";
    case 4:
        return "zelvo-launcher.exe";
    case 6:
        return "zelvoupdater.exe";
    default:
        return "";
    }
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size check comes first because the subtraction would wrap for a shorter text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The host file behind a path of the system's naming.
std::string hostFileOf(const std::string& path)
{
    std::string host = platform::programHostPath(path);
    if (!platform::fileExists(host) && endsWith(host, ".dll"))
    {
        // For example, /z/nppluginzelvo.dll becomes /z/libnppluginzelvo.so. Without a slash, npos
        // + 1 is 0 and the folder stays empty.
        const std::size_t slash = host.rfind('/');
        const std::string folder = host.substr(0, slash + 1);
        const std::string name = host.substr(slash + 1);
        const std::string library = folder + "lib" + name.substr(0, name.size() - 4) + ".so";
        if (platform::fileExists(library))
            return library;
    }
    // With neither file present, the translated name goes back and the caller's own check fails on
    // it.
    return host;
}

} // namespace

// With folderOnly the kind is ignored and no backslash is appended.
std::string GetProgramPath(unsigned kind, bool folderOnly)
{
    const std::string module = platform::getModuleFileName();
    const std::size_t cut = module.rfind('\\');
    std::string folder = cut == std::string::npos ? std::string() : module.substr(0, cut);
    if (folderOnly)
        return folder;
    if (!folder.empty() && folder.back() != '\\')
        folder += '\\';
    return folder + programFile(kind);
}

std::string GetFileVersion(const std::string& path)
{
    try
    {
        std::uint16_t numbers[4] = {0, 0, 0, 0};
        // An unreadable version thus looks the same as a real 0.0.0.0.
        if (platform::getFileVersion(hostFileOf(path), numbers) != 0)
            return "0.0.0.0";
        return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) + "."
               + std::to_string(numbers[3]);
    }
    catch (const std::exception&)
    {
        return "0.0.0.0";
    }
}

std::string GetProgramVersion(unsigned kind)
{
    return GetFileVersion(GetProgramPath(kind));
}

bool ProgramFileExists(unsigned kind)
{
    try
    {
        return platform::fileExists(hostFileOf(GetProgramPath(kind)));
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace Helper
