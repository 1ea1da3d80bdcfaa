// service::SystemInfo: the PC's configuration (system, memory, processor, video adapter, disk
// space) reported as a "system-info-updated" tracking event, holding only what changed since
// the last report. The values of the last collection are kept in sys-info.dat beside the
// service program, one "<key> <value>" line each (CR LF), in key order; the file's
// modification time marks the last collection.
//
// The event text (UTF-8):
//   [ {  "event": "system-info-updated", "timestamp": <ms> , "timezoneOffset": "+hh:mm" ,
//   "extra": { "<key>": <value>,"<key>": <value>} } ]
// on one line; keys and values are JSON strings (quoted and escaped), so a value holding '"'
// or a control character keeps the report valid.
//
// Values are UTF-8; sys-info.dat holds them as their bytes, so a value beyond one byte per
// character is kept whole and compares equal at the next collection.
//
// Threads: one thread at a time (the configuration timer's); no lock of its own.
#pragma once

#include <Poco/Timestamp.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace service {

class SystemInfo
{
public:
    struct PropertySpec
    {
        const char* className;
        const char* property;
        const char* unit;
        const char* key;
        std::int64_t multiplier;
    };
    using Values = std::map<std::string, std::string>;

    static const std::vector<PropertySpec>& propertyTable();

    // sys-info.dat beside the running program; the probe root as for service::WmiSession.
    explicit SystemInfo(const std::string& probeRoot = "/");
    // Any file (Windows or host path).
    SystemInfo(const std::string& probeRoot, const std::string& filePath);

    // Gathers the values, appends the event of what changed to out and rewrites the file; true
    // when an event was built. False, with the file untouched, when the probe cannot be read.
    bool collect(std::string& out, const std::string& hwid, const std::string& clientAppId);
    // The file's modification time; 0 when it is missing or empty (logged when it cannot be
    // read).
    Poco::Timestamp lastUpdateTime() const;
    void load();
    void makeUpdateEvent(std::string& out);
    void save();

    const Values& previousValues() const { return _previous; }
    const std::string& filePath() const { return _filePath; }

private:
    std::string _probeRoot;
    Values _previous;
    Values _current;
    Poco::Timestamp _collectionTime{0};
    std::string _filePath;
};

// The total bytes of the fixed drives below the probe root.
std::uint64_t getTotalHardDriveSpace(const std::string& probeRoot = "/");

// The local zone's present offset from UTC, daylight saving included: "+05:30".
std::string presentZoneOffset();

} // namespace service
