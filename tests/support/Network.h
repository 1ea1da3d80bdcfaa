// Loopback ports for peers started by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

// A TCP port of 127.0.0.1 that the system handed out a moment ago (bind to port 0).
std::uint16_t freePort();

// A TCP port of 127.0.0.1 held for the test's own server from its choice on: bound with address
// reuse and never listening, so that no other process's bind or connect takes it (a port that
// freePort() handed out may be taken again before the server binds it, more so under load),
// while a server that binds it with address reuse and listens gets it. A connect to it is
// refused until then. Released with the object.
class HeldPort
{
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

// True once a connect to address:port succeeds; false after the time-out.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                 const std::string& address = "127.0.0.1");

// True when an IPv6 socket can be bound on ::1 (some containers have no IPv6).
bool ipv6LoopbackAvailable();

} // namespace testsupport
