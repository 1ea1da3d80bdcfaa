// The machine root: the host folder that roots every piece of machine-wide state the
// stand-ins keep (registry databases, drive folders, locks, the service's state), so that
// a test can run against a private root and never touch the real machine.
#pragma once

#include <string>

namespace platform {

// The folder named by the environment variable ZELVO_ROOT, "/" when unset or empty.
// Read on every call, so a test may change it between calls. Never ends in '/' unless it
// is "/" itself.
std::string machineRoot();

// <machine root>/<relative>, without a doubled separator ("/" + "var/lib" = "/var/lib").
std::string underMachineRoot(const std::string& relative);

} // namespace platform
