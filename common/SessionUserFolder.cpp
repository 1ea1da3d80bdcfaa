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

// The longest name, in bytes, the file system of the existing folder takes.
std::size_t nameLimitOf(const std::string& folder)
{
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

} // namespace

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
