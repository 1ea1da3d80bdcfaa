// The launcher program's run: start the target named on the command line in its own folder,
// wait for it, and end with its exit code, so that whoever waits on the launcher waits on the
// target. The target inherits the launcher's environment and standard streams. No log, no
// window: every outcome shows only in the exit code.
#pragma once

#include <string>

namespace launcher {

// Exit codes besides the target's own.
constexpr int kCannotSplit = 0; // the command line cannot be split; nothing was started
constexpr int kNotStarted = 1;  // no target, or it could not be started or waited for

// The launcher's raw command line: its arguments joined by single blanks. The service passes
// the whole command line after the launcher's path as one argument.
std::string rawCommandLine(int argc, const char* const* argv);

// Runs the launcher on a raw command line and returns its exit code: the target's exit code
// (128 + the signal for a target ended by a signal), or one of the codes above.
int runLauncher(const std::string& rawCommandLine);

} // namespace launcher
