// service::WmiSession: the system information's access to single properties of the PC's
// management classes ("Win32_OperatingSystem", "Win32_Processor", ...). On this host the
// classes come from a probe of the files below a root (service::SystemProbe), setting
// "sysinfo.probe.root", "/" by default.
//
// Use: construct, connect (false when the root cannot be read), query any number of times,
// close, also after a failed connect. Messages go to the root logger.
//
// Threads: one thread at a time.
#pragma once

#include "service/sysinfo/SystemProbe.h"

#include <cstdint>
#include <memory>
#include <string>

namespace service {

class WmiSession
{
public:
    explicit WmiSession(const std::string& probeRoot);

    bool connect();
    // The first object's property as text (see formatValue); false when not connected, the
    // class is unknown or has no object, or the property has no value (value left as it was).
    bool query(const std::string& className, const std::string& property, const std::string& unit,
               std::int64_t multiplier, std::string& value);
    void close();
    void release();

    bool connected() const { return _connected; }

    // A value as the system information writes it: integers times the multiplier (modulo
    // 2^64) in decimal, a string as it is, or, with a multiplier other than 1, read as a
    // number and multiplied (a string that is no number is left as it is); the unit follows a
    // non-empty text directly. False, with an empty text, for a type that has no text form.
    static bool formatValue(const WmiValue& variant, const std::string& unit, std::int64_t multiplier,
                            std::string& value);

private:
    std::string _probeRoot;
    std::unique_ptr<SystemProbe> _services;
    bool _connected = false;
};

} // namespace service
