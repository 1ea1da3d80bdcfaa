// InstalledVersion: the file ".qiv.installed.control.txt" in a game's metadata folder that
// holds the version of the distribution installed last (the version text alone, no line
// end). Failures are logged and answered as "no version"; only a volume without room for the
// record is thrown, as the run's own failure.
#pragma once

#include <string>

namespace Patcher {

class InstalledVersion
{
public:
    static const std::string fileName;

    // Reads the first line (trimmed) into version and answers whether it is a version. A
    // missing file leaves version as it was and answers false. A failure, or a text that
    // is not a safe version (ItemNames.h), logs the notice "No previous version is
    // detected." on the root logger and answers false.
    static bool read(const std::string& metadataFolder, std::string& version);
    // Creates or truncates the file with the version. A failure, or a version that is not
    // safe, is logged: "Failed to write installed version info."; one for lack of room
    // (SpaceFailure.h) is then rethrown.
    static void write(const std::string& metadataFolder, const std::string& version);
};

} // namespace Patcher
