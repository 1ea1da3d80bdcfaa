/*
 * Collects a fixed set of machine properties and reports those that differ from the last
 * collection, whose values are kept in a text file. collect fills _current from the WMI session
 * and its arguments, load reads the file into _previous, makeUpdateEvent writes the differences as
 * a JSON event and save replaces the file with _current. The order matters: saving before loading
 * would compare the new values with themselves.
 */
#include "service/sysinfo/SystemInfo.h"

#include "common/Log.h"
#include "common/Utilities.h"
#include "platform/FileReplace.h"
#include "platform/Paths.h"
#include "service/sysinfo/ReportText.h"
#include "service/sysinfo/SystemProbe.h"
#include "service/sysinfo/WmiSession.h"

#include <Poco/Logger.h>

#include <json/json.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

namespace service {

// The fourth column is the key used both in the event and in the file. It must contain no space,
// because load splits each line at the first one, and a renamed key is reported as a new value at
// the next collection.
const std::vector<SystemInfo::PropertySpec>& SystemInfo::propertyTable()
{
    static const std::vector<PropertySpec> table = {
        {"Win32_OperatingSystem", "Name", "", "os_name", 1},
        {"Win32_OperatingSystem", "Version", "", "os_version", 1},
        {"Win32_OperatingSystem", "Locale", "", "locale", 1},
        {"Win32_OperatingSystem", "OSLanguage", "", "language", 1},
        {"Win32_OperatingSystem", "OSArchitecture", "", "architecture", 1},
        {"Win32_OperatingSystem", "TotalVisibleMemorySize", "", "physical_memory", 1024},
        {"Win32_OperatingSystem", "TotalVirtualMemorySize", "", "virtual_memory", 1024},
        {"Win32_Processor", "Name", "", "cpu_name", 1},
        {"Win32_Processor", "NumberOfCores", "", "cpu_count", 1},
        {"Win32_Processor", "MaxClockSpeed", "MHz", "cpu_speed", 1},
        {"Win32_VideoController", "AdapterRAM", "", "video_memory", 1},
        {"Win32_VideoController", "AdapterCompatibility", "", "graphic_device_manufacturer", 1},
        {"Win32_VideoController", "Name", "", "graphic_device_name", 1},
        {"Win32_VideoController", "DriverVersion", "", "video_driver_version", 1},
        {"Win32_VideoController", "DriverDate", "", "video_driver_date", 1},
        {"Win32_VideoController", "VideoModeDescription", "", "desktop", 1},
    };
    return table;
}

SystemInfo::SystemInfo(const std::string& probeRoot)
    : SystemInfo(probeRoot, Utilities::getModuleDirectory() + "sys-info.dat")
{
}

SystemInfo::SystemInfo(const std::string& probeRoot, const std::string& filePath)
    : _probeRoot(probeRoot)
    , _filePath(filePath)
{
}

// Returns whether out holds text at the end. The event is appended to out, so out must come in
// empty for true to mean that something changed.
bool SystemInfo::collect(std::string& out, const std::string& hwid, const std::string& clientAppId)
{
    WmiSession session(_probeRoot);
    if (!session.connect())
    {
        session.close();
        return false;
    }
    _current.clear();
    for (const PropertySpec& row : propertyTable())
    {
        std::string value;
        // A property whose query fails is left out of _current: it is not reported, and save drops
        // it from the file, so it counts as new once it can be read again.
        if (session.query(row.className, row.property, row.unit, row.multiplier, value))
            _current[row.key] = oneLine(value);
    }
    _current["hwid"] = oneLine(hwid);
    _current["client_app_id"] = oneLine(clientAppId);
    _current["total_hard_drive_space"] = std::to_string(getTotalHardDriveSpace(_probeRoot));
    _collectionTime.update();

    load();
    makeUpdateEvent(out);
    // Runs even when nothing changed, so the file is written at every collection and not just with
    // an event.
    save();
    LOG_INFO(Poco::Logger::root(), "Serialized json for sys-info : " << out);
    session.close();
    return !out.empty();
}

// Takes the file's modification time as the time of the last collection; a missing, empty or
// irregular file gives 0.
Poco::Timestamp SystemInfo::lastUpdateTime() const
{
    struct stat status
    {};
    const std::string path = platform::hostPath(_filePath);
    if (::stat(path.c_str(), &status) != 0)
    {
        if (errno != ENOENT)
            LOG_WARNING(Poco::Logger::root(), "file is corrupted or not available");
        return Poco::Timestamp(0);
    }
    if (!S_ISREG(status.st_mode))
    {
        LOG_WARNING(Poco::Logger::root(), "file is corrupted or not available");
        return Poco::Timestamp(0);
    }
    if (status.st_size == 0)
        return Poco::Timestamp(0);
    // Timestamp counts microseconds, hence the nanoseconds divided by 1000.
    return Poco::Timestamp::fromEpochTime(status.st_mtim.tv_sec)
           + static_cast<Poco::Timestamp::TimeDiff>(status.st_mtim.tv_nsec / 1000);
}

void SystemInfo::load()
{
    _previous.clear();
    std::ifstream in(platform::hostPath(_filePath), std::ios::binary);
    if (!in)
        return;
    int number = 0;
    for (std::string line; std::getline(in, line);)
    {
        ++number;
        // save ends lines with "\r\n" and getline removes just the "\n"; a "\r" left in place
        // would make every value look changed.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos)
        {
            LOG_WARNING(Poco::Logger::root(),
                        "The" << _filePath << " file is corrupted. For details see line number " << number);
            continue;
        }
        // Only the first blank separates, so "os_name Some System 5" gives the value "Some System
        // 5". An empty value still has its blank and is read back as empty.
        _previous[line.substr(0, blank)] = line.substr(blank + 1);
    }
}

void SystemInfo::makeUpdateEvent(std::string& out)
{
    Values changes;
    for (const auto& entry : _current)
    {
        // A key not in the file is created here as an empty string, so a new property is reported
        // unless its value is empty. Keys found only in the file are not looked at.
        std::string& previous = _previous[entry.first];
        if (previous != entry.second)
            changes.insert(entry);
    }
    if (changes.empty())
        return;
    std::string extra;
    for (const auto& change : changes)
    {
        if (!extra.empty())
            extra += ",";
        extra += quoted(change.first) + ": " + quoted(change.second);
    }
    const std::int64_t milliseconds = _collectionTime.epochMicroseconds() / 1000;
    out += "[ {  \"event\": \"system-info-updated\", \"timestamp\": " + std::to_string(milliseconds)
           + " , \"timezoneOffset\": \"" + presentZoneOffset() + "\" , \"extra\": { " + extra + "} } ]";
}

void SystemInfo::save()
{
    std::string text;
    // Relies on collect having passed text values through oneLine; a line break inside one would
    // split the entry when it is loaded.
    for (const auto& entry : _current)
        text += entry.first + ' ' + entry.second + "\r\n";
    // Whole or not at all: a torn file would report every value again.
    const int error = platform::replaceFile(platform::hostPath(_filePath), text);
    // The failure is only logged and the event still goes out; the next collection compares with
    // whatever the file then holds.
    if (error != 0)
        LOG_ERROR(Poco::Logger::root(), "Could not write " << _filePath << ": " << std::strerror(error));
}

std::uint64_t getTotalHardDriveSpace(const std::string& probeRoot)
{
    return SystemProbe(probeRoot).fixedDriveBytes();
}

std::string presentZoneOffset()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const long seconds = local.tm_gmtoff;
    // The sign is taken off first, as division and remainder of a negative number would both be
    // negative: -12600 seconds gives 210 minutes and "-03:30".
    const long minutes = (seconds < 0 ? -seconds : seconds) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", seconds < 0 ? '-' : '+', minutes / 60 % 100, minutes % 60);
    return text;
}

} // namespace service
