// Loopback ports for peers started by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

// A TCP port of 127.0.0.1 that the system handed out a moment ago (bind to port 0).
std::uint16_t freePort();

// True once a connect to address:port succeeds; false after the time-out.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                 const std::string& address = "127.0.0.1");

// True when an IPv6 socket can be bound on ::1 (some containers have no IPv6).
bool ipv6LoopbackAvailable();

} // namespace testsupport
