#include "platform/VolumeSpace.h"

#include "platform/LastError.h"
#include "platform/Paths.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace platform {

namespace {

// A byte count written as decimal digits only; false for anything else or an overflow.
bool parseBytes(const std::string& text, std::uint64_t& bytes)
{
    if (text.empty())
        return false;
    std::uint64_t value = 0;
    for (const char c : text)
    {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    bytes = value;
    return true;
}

// The cap ZELVO_DRIVE_SIZES sets for a drive ("D=<bytes>" or "D:=<bytes>"), if any.
bool driveSizeCap(char drive, std::uint64_t& cap)
{
    bool found = false;
    for (const auto& entry : driveSettingEntries("ZELVO_DRIVE_SIZES"))
    {
        std::uint64_t bytes = 0;
        if (entry.first == drive && parseBytes(entry.second, bytes))
        {
            cap = bytes;
            found = true;
        }
    }
    return found;
}

// The host path and the drive letter of a Windows or host path; false when it has none.
bool locate(const std::string& path, std::string& host, char& drive)
{
    try
    {
        host = hostPath(path);
        const std::string windows = windowsPath(isWindowsPath(path) ? path : host);
        drive = static_cast<char>(std::toupper(static_cast<unsigned char>(windows.at(0))));
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// The figures of a query, capped as the drive's setting says.
void takeFigures(const struct statvfs& info, char drive, std::uint64_t& capacity, std::uint64_t& available)
{
    std::uint64_t total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
    std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    std::uint64_t cap = 0;
    if (driveSizeCap(drive, cap))
    {
        total = std::min(total, cap);
        free = std::min(free, cap);
    }
    capacity = total;
    available = free;
}

} // namespace

bool volumeSpace(const std::string& windowsOrHostPath, std::uint64_t& capacity, std::uint64_t& available)
{
    std::string host;
    char drive = 0;
    if (!locate(windowsOrHostPath, host, drive))
    {
        setLastError(ERROR_INVALID_DRIVE);
        return false;
    }
    struct statvfs info
    {};
    if (::statvfs(host.c_str(), &info) != 0)
    {
        const int error = errno;
        // Windows answers a missing folder with "path not found", whatever part is missing.
        setLastError(error == ENOENT ? ERROR_PATH_NOT_FOUND : windowsErrorFromErrno(error));
        return false;
    }
    takeFigures(info, drive, capacity, available);
    return true;
}

bool volumeSpaceAt(int descriptor, const std::string& windowsPath, std::uint64_t& capacity, std::uint64_t& available)
{
    if (windowsPath.size() < 2 || windowsPath[1] != ':' || !std::isalpha(static_cast<unsigned char>(windowsPath[0])))
    {
        setLastError(ERROR_INVALID_DRIVE);
        return false;
    }
    struct statvfs info
    {};
    if (::fstatvfs(descriptor, &info) != 0)
    {
        setLastError(windowsErrorFromErrno(errno));
        return false;
    }
    takeFigures(info, static_cast<char>(std::toupper(static_cast<unsigned char>(windowsPath[0]))), capacity, available);
    return true;
}

} // namespace platform
