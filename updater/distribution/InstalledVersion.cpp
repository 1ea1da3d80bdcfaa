/*
 * Stores the version installed last as a small text file and reads it back for a later run. Both
 * directions pass the text through checkVersion, so what is refused on writing is not accepted
 * from an edited file either. Reading turns any exception into false, while writing lets one for
 * lack of room through.
 */
#include "updater/distribution/InstalledVersion.h"

#include "common/Log.h"
#include "common/UrlOrPath.h"
#include "common/Utilities.h"
#include "platform/Paths.h"
#include "updater/distribution/ItemNames.h"
#include "updater/distribution/SpaceFailure.h"
#include "updater/distribution/StreamCopy.h"
#include "updater/distribution/TextLines.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <fstream>

namespace Patcher {

const std::string InstalledVersion::fileName = ".qiv.installed.control.txt";

bool InstalledVersion::read(const std::string& metadataFolder, std::string& version)
{
    try
    {
        const std::string path = Utilities::joinCheckedPath(metadataFolder, fileName);
        if (!fileExists(path))
            return false;
        std::ifstream in(platform::hostPath(path), std::ios::in | std::ios::binary);
        if (!in)
            throw Poco::OpenFileException(path);
        std::string line;
        readLine(in, line);
        // Only a real read error sets bad(); reaching the end of a file without a line end does
        // not.
        if (in.bad())
            throw Poco::ReadFileException(path);
        line = trimmed(line);
        checkVersion(line);
        // Assigned after the check, so a refused text leaves the caller's version untouched.
        version = line;
        // checkVersion accepts an empty text, so an empty first line clears version and yields
        // false.
        return !version.empty();
    }
    catch (...)
    {
        LOG_NOTICE(Poco::Logger::root(), "No previous version is detected.");
        return false;
    }
}

void InstalledVersion::write(const std::string& metadataFolder, const std::string& version)
{
    try
    {
        checkVersion(version);
        Utilities::replaceFile(Utilities::joinCheckedPath(metadataFolder, fileName), version);
    }
    catch (const Poco::Exception& error)
    {
        LOG_ERROR(Poco::Logger::root(), "Failed to write installed version info.");
        // A folder without room for the record is no installed version: the run failed.
        if (failedForSpace(error))
            throw;
    }
    catch (...)
    {
        LOG_ERROR(Poco::Logger::root(), "Failed to write installed version info.");
    }
}

} // namespace Patcher
