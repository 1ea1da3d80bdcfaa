#include "service/sysinfo/HardwareInfo.h"

#include "common/Log.h"
#include "platform/PageThread.h"
#include "service/sysinfo/SystemProbe.h"

#include <Poco/Logger.h>

#include <cpuid.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace service {

namespace {

// EBX bits 31-24 of leaf 1: the initial APIC id of the processor that runs the query, which
// differs from core to core (and, on some virtual machines, from moment to moment on one).
constexpr unsigned kInitialApicIdBits = 0xff000000u;

} // namespace

HardwareInfo::HardwareInfo(const std::string& probeRoot) : _probeRoot(probeRoot)
{
    std::thread query([this] {
        platform::nameThread("zelvo-hardware");
        try
        {
            queryAll();
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(Poco::Logger::root(), "std::exception: " << e.what());
        }
        catch (...)
        {
            LOG_ERROR(Poco::Logger::root(), "unknown exception");
        }
    });
    platform::joinThread(query, "the hardware facts' query");
}

std::string HardwareInfo::hardwareId() const
{
    return _systemDiskSerial + "_" + _processorSignature + "_" + _processorVendor + "_" + _baseboardSerial;
}

bool HardwareInfo::queryAll()
{
    const SystemProbe probe(_probeRoot);
    // Without the connection none of the four values is read, the processor's included, so
    // such a PC always has the identifier "___".
    if (!probe.readable())
    {
        LOG_ERROR(Poco::Logger::root(),
                  "Could not connect. Error code = 0x80041010 (" << _probeRoot << " cannot be read)\n");
        return false;
    }
    LOG_INFO(Poco::Logger::root(), "Connected to ROOT\\CIMV2 WMI namespace");
    bool result = true;
    _baseboardSerial = probe.boardSerial();
    _systemDiskSerial = probe.systemDiskSerial();
    if (_systemDiskSerial.empty())
    {
        LOG_ERROR(Poco::Logger::root(), "Empty drive string. Error code = 0x2\n");
        result = false;
    }
    queryCpuId();
    return result;
}

void HardwareInfo::queryCpuId()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx))
    {
        char vendor[13] = {};
        std::memcpy(vendor, &ebx, 4);
        std::memcpy(vendor + 4, &edx, 4);
        std::memcpy(vendor + 8, &ecx, 4);
        _processorVendor = vendor;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        _processorSignature = signatureText(eax, ebx, ecx, edx);
}

std::string HardwareInfo::signatureText(unsigned eax, unsigned ebx, unsigned ecx, unsigned edx)
{
    char text[128];
    std::snprintf(text, sizeof text, "%d-%d-%d-%d", static_cast<int>(eax), static_cast<int>(ebx & ~kInitialApicIdBits),
                  static_cast<int>(ecx), static_cast<int>(edx));
    return text;
}

} // namespace service
