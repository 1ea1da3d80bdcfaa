// Crash dumps (an unhandled-exception filter writing a minidump on Windows): a handler of the
// fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS), running on an
// alternate stack, writes a small text dump with async-signal-safe calls only, then restores
// the signal's default action and raises it again, so the process still ends as the signal
// says (core dump, exit status).
//
// Dump file: <folder>/<name>_<local time as %Y-%m-%d_%H-%M-%S>.dmp; the folder and its
// parents are made when missing; a dump of the same second replaces the earlier one. It holds
// the signal, its code and address, the process and thread ids, the registers, a backtrace and
// the process's memory map. What became of it goes to standard error (no logger is safe
// inside a signal handler): "Saved dump file to <path>" only when every byte was written;
// "failed to create directory <folder>/" when the folder is missing after the attempt to make
// it (the file is still tried); "Failed to create dump file '<path>' (error <errno>)" or
// "Failed to save dump file to '<path>' (error <errno>)" when the file cannot be made or
// written (a partly written dump stays).
#pragma once

#include <ctime>
#include <string>

namespace platform {

// Installs the handler for the whole process; a later call replaces folder and name. The
// local time's offset from UTC is taken now (a signal handler cannot ask for the time zone).
void installCrashHandler(const std::string& folder, const std::string& name);

// "_%Y-%m-%d_%H-%M-%S" of the local time (for 5 March 2024 17:04:09: "_2024-03-05_17-04-09").
std::string crashDumpTimeSuffix(std::time_t time);

} // namespace platform
