// Service readiness and stopping for systemd (what SetServiceStatus reports on Windows): one
// datagram such as "READY=1" or "STOPPING=1" to the AF_UNIX socket named by NOTIFY_SOCKET
// ("@name" is in the abstract namespace). Outside systemd (no NOTIFY_SOCKET) nothing is sent.
// Thread-safe.
#pragma once

#include <string>

namespace platform {

// True when the state was sent; false (last error set) when it could not be, also when
// NOTIFY_SOCKET is unset or not a usable socket name.
bool notifyServiceManager(const std::string& state);

// Whether NOTIFY_SOCKET names a socket, i.e. the process runs as a notify service.
bool runsUnderServiceManager();

} // namespace platform
