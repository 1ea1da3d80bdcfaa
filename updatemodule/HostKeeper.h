// The keeper of the children of the program that loads the update module. The module carries
// its own copy of the platform's keeper (platform/Process.h), whose thread ends when the module
// is unloaded; the children it still remembers then (killed decoders whose end a tracer holds)
// are the host's children, and go to the host's keeper through this function. A program that
// links the module's client (updatemodule/client) exports it; the module finds it by name in
// the process's global scope. Not part of the module's C interface (qivUpdater.h): in a host
// without it, such children stay the host's to collect, at its end at the latest.
#pragma once

#include <sys/types.h>

extern "C" void zelvo_host_keep_child(pid_t pid, uid_t identity);

namespace updatemodule {

inline constexpr char kHostKeeperName[] = "zelvo_host_keep_child";

} // namespace updatemodule
