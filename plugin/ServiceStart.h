// Starting the service program that lies beside the module: "zelvo-service -s" (start the
// installed service through the service manager), with an argument vector, in the module's
// folder, its output on /dev/null. Any thread.
#pragma once

namespace platform {
class Process;
}

namespace Helper {

// True when the program was started; started then holds it, so that the caller reaps it.
// Failures are logged with the program path and the system's text. When the module's own
// folder is unknown nothing is started (false, logged): never a program by its bare name.
bool StartZelvoService(platform::Process& started);

} // namespace Helper
