// service::HardwareInfo: the identity of the PC, from four values: the serial number of the
// disk that holds the system ("/"), the processor's signature (the four registers of CPUID
// leaf 1 as signed decimals, "%d-%d-%d-%d", EBX without its top byte, the initial APIC id that
// names the core that asked, so that every core gives the same), its vendor text (CPUID leaf 0) and the main
// board's serial number. Read once, on a thread of its own that the constructor joins; a value
// that cannot be read stays empty, so the identifier always holds three "_". When the probe
// root cannot be read at all, nothing is read and the identifier is "___".
//
// Threads: immutable after construction; any thread may read it. Its construction waits on its
// thread (platform::joinThread): never on the thread that serves pages.
#pragma once

#include <string>

namespace service {

class HardwareInfo
{
public:
    // The disk and the board are probed below the root ("/" for this machine).
    explicit HardwareInfo(const std::string& probeRoot = "/");

    // "<disk serial>_<processor signature>_<processor vendor>_<board serial>".
    std::string hardwareId() const;

    const std::string& systemDiskSerial() const { return _systemDiskSerial; }
    const std::string& baseboardSerial() const { return _baseboardSerial; }
    const std::string& processorSignature() const { return _processorSignature; }
    const std::string& processorVendor() const { return _processorVendor; }

    // The signature text of leaf 1's four register values; EBX's top byte is left out (zero).
    static std::string signatureText(unsigned eax, unsigned ebx, unsigned ecx, unsigned edx);

private:
    bool queryAll();
    void queryCpuId();

    std::string _probeRoot;
    std::string _systemDiskSerial;
    std::string _baseboardSerial;
    std::string _processorSignature;
    std::string _processorVendor;
};

} // namespace service
