// service::HardwareInfo: the identity of the PC that pages bind their encrypted payloads to.
// This first form reads the machine's id (<machine root>/etc/machine-id, else
// /etc/machine-id); the fuller identity (disks, processor, board) takes its place with the
// system information. Immutable after construction; any thread may read it.
#pragma once

#include <string>

namespace service {

class HardwareInfo
{
public:
    HardwareInfo();

    // The identifier as UTF-8 text; empty when the machine has none.
    const std::string& hardwareId() const { return _hardwareId; }

private:
    std::string _hardwareId;
};

} // namespace service
