// tinyproxy in the foreground on a private configuration in a test's folder, listening on one
// loopback address and port; stopped with the object.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

class Tinyproxy
{
public:
    // Throws when it does not listen within 10 seconds.
    Tinyproxy(const TempFolder& work, std::uint16_t port, const std::string& address = "127.0.0.1");

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    // Its log (one "Request" line per request it took).
    std::string log() const;

private:
    std::uint16_t port_;
    std::string address_;
    std::string logPath_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace testsupport
