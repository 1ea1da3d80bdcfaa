#include "service/sysinfo/HardwareInfo.h"

#include "platform/MachineRoot.h"

#include <fstream>

namespace service {

namespace {

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

HardwareInfo::HardwareInfo()
{
    _hardwareId = firstLine(platform::underMachineRoot("etc/machine-id"));
    if (_hardwareId.empty())
        _hardwareId = firstLine("/etc/machine-id");
}

} // namespace service
