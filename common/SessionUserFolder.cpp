#include "common/SessionUserFolder.h"

#include "common/HeldFolder.h"
#include "platform/AsciiText.h"
#include "platform/FileFacts.h"
#include "platform/Folders.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace Utilities {

namespace {

// The names Windows gives its devices, which no file or folder can have: "CON", "con.txt" and
// "Nul .tar.gz" all name the device.
bool isDeviceName(const std::string& name)
{
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    base = platform::asciiLower(base);
    static const char* const devices[] = {"con", "prn", "aux", "nul"};
    for (const char* device : devices)
        if (base == device)
            return true;
    if (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0)
        return false;
    const std::string number = base.substr(3);
    // COM1 to COM9, and COM¹, COM² and COM³ (superscript digits, in UTF-8), the same for LPT.
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2"
           || number == "\xC2\xB3";
}

// One name of a path: "." and ".." are steps, not names; Windows drops a last blank or dot from
// a name, so a folder made under one would not be the one asked for.
bool windowsAllowsName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return true;
    return name.back() != ' ' && name.back() != '.' && !isDeviceName(name);
}

// The longest name, in bytes, the file system of the existing folder takes.
std::size_t nameLimitOf(const std::string& folder)
{
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

} // namespace

bool windowsAllowsFolderPath(const std::string& path)
{
    const std::string::size_type names = path.size() > 1 && path[1] == ':' ? 2 : 0;
    std::string::size_type start = names;
    for (std::string::size_type i = names; i <= path.size(); ++i)
    {
        if (i == path.size() || path[i] == '\\' || path[i] == '/')
        {
            if (!windowsAllowsName(path.substr(start, i - start)))
                return false;
            start = i + 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || std::strchr("?|*<>\":", c) != nullptr)
            return false;
    }
    return true;
}

bool hostAllowsFolderPath(const std::string& path)
{
    std::string host;
    try
    {
        host = platform::hostPath(path);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    // PATH_MAX counts the terminating NUL.
    if (host.size() >= PATH_MAX)
        return false;
    // Names that exist are the host's own; the ones to be made are measured where they would be.
    const std::string existing = platform::nearestExistingFolder(host);
    const std::string toMake = host.compare(0, existing.size(), existing) == 0 ? host.substr(existing.size()) : host;
    const std::size_t limit = nameLimitOf(existing);
    for (const std::string& name : platform::hostPathComponents(toMake))
        if (name.size() > limit)
            return false;
    return true;
}

bool sessionUserMayHaveFolder(const std::string& path, Poco::Logger& logger)
{
    return holdFolder(path, MissingFolders::Judge, logger).held();
}

bool othersMayWriteFolder(const std::string& path, Poco::Logger& logger)
{
    return !holdFolder(path, MissingFolders::Judge, logger, FolderUse::Run).held();
}

bool tryCreateSessionUserFolder(const std::string& path, Poco::Logger& logger)
{
    return holdFolder(path, MissingFolders::Make, logger).held();
}

} // namespace Utilities
