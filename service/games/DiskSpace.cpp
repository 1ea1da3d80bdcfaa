#include "service/games/DiskSpace.h"

#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "platform/FileFacts.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/VolumeSpace.h"

#include <Poco/Logger.h>

namespace Helper {

namespace {

struct VolumeSpace
{
    std::uint64_t available = 0;
    std::uint64_t capacity = 0;
};

// Windows error code of a failed query, 0 on success.
std::uint32_t queryVolume(const std::string& windowsPath, VolumeSpace& space)
{
    if (!platform::volumeSpace(windowsPath, space.capacity, space.available))
        return platform::getLastError();
    return 0;
}

void logFailure(std::uint32_t code, const std::string& path)
{
    LOG_ERROR(Poco::Logger::root(), common::formatSystemError("::GetDiskFreeSpaceEx", code) << ", path: " << path);
}

// Where the files of a folder would go: the folder, or its nearest parent that exists, which
// may lie on another file system than the drive's root (one mounted inside the drive). The
// drive's root for a path the drive does not hold.
std::string measuredFolder(const std::string& path, const std::string& root)
{
    try
    {
        const std::string driveHost = platform::hostPath(root);
        const std::string nearest = platform::nearestExistingFolder(platform::hostPath(path));
        if (nearest.compare(0, driveHost.size(), driveHost) == 0)
            return nearest;
    }
    catch (const std::exception&)
    {
    }
    return root;
}

bool isFixedDrive(char letter)
{
    return letter != 'Z' && !platform::driveFolder(letter).empty();
}

} // namespace

std::uint64_t GetFreeDiskSpace(const std::string& path)
{
    const std::string root = path.substr(0, 3);
    VolumeSpace space;
    // A drive with no mapping fails here like a missing drive letter on Windows.
    const std::uint32_t code = root.size() >= 2 && root[1] == ':' && platform::driveFolder(root[0]).empty()
                                   ? platform::ERROR_INVALID_DRIVE
                                   : queryVolume(measuredFolder(path, root), space);
    if (code != 0)
    {
        logFailure(code, path);
        return 0;
    }
    return space.available;
}

bool GetDiskSpaceInfo(const std::string& path, double& totalKiB, double& freeKiB)
{
    VolumeSpace space;
    const std::uint32_t code = queryVolume(path, space);
    if (code != 0)
    {
        logFailure(code, path);
        return false;
    }
    totalKiB = static_cast<double>(space.capacity >> 10);
    freeKiB = static_cast<double>(space.available >> 10);
    return true;
}

std::string SelectBestDrive()
{
    std::string choice;
    try
    {
        std::uint64_t largest = 0;
        for (char letter = 'A'; letter <= 'Z'; ++letter)
        {
            if (!isFixedDrive(letter))
                continue;
            const std::string root = std::string(1, letter) + ":\\";
            if (choice.empty())
                choice = root;
            VolumeSpace space;
            if (queryVolume(root, space) == 0 && space.available > largest)
            {
                largest = space.available;
                choice = root;
            }
        }
    }
    catch (...)
    {
        LOG_ERROR(Poco::Logger::root(), "unexpected exception in SelectBestDrive");
    }
    return choice.empty() ? std::string("C:\\") : choice;
}

} // namespace Helper
