// Logging set-up shared by every program: the program kinds and their log folders under the
// user's temporary folder, the one call that installs the root logger's channel chain, and the
// text helpers whose results end up in logs (fixed-point numbers). Every line is masked on its
// way to the log (common/PasswordMasking.h).
// Log folders are private to their user (0700) and a log file is never followed through a
// symbolic link.
#pragma once

#include <string>

namespace common {

// The value selects the program's log sub-folder.
enum ProgramKind
{
    Service = 0,
    Plugin = 1,
    Tray = 2,
    Ui = 3,
    CertTool = 4,
    Updater = 5
};

// The line pattern every program logs with: month, day, local time with milliseconds,
// one-letter priority, text.
inline constexpr char kLogPattern[] = "%b %d %H:%M:%S.%i [%q]: %t";

// Installs on the root logger: secret masking -> pattern formatter (local time) -> splitter ->
// file channel "<log folder>\<program base name><suffix>.log" (rotated at 20 MB, 10 numbered
// archives), plus the root logger's former channel when it had one; root level trace. In the
// service the file's lines go through a bounded queue to a writer thread of their own
// (common/QueuedLogChannel.h). Run once on the main thread before any named logger is first
// looked up and before any other thread starts. Never throws: when anything fails the root
// logger gets a null channel and the program runs on without a log.
void initLogging(ProgramKind kind, const std::string& suffix, const std::string& pattern);

// Writes what the log still queues (for a bounded time) and closes its file; later lines go
// nowhere. Run at the program's end. Never throws.
void endLogging() noexcept;

// "brvk\logs\<kind folder>" (no trailing backslash); "brvk\logs\" for an unknown kind.
// Creates nothing.
std::string getLogSubdirectory(ProgramKind kind);

// The temporary folder followed by the sub-path, as a Windows path; the folder and its
// missing parents are created, private to the user. Throws the file layer's exception when it
// cannot be created or when a component exists but is not a private folder of ours (another
// owner, a symbolic link, a file), and Poco::FileNotFoundException when there is no
// temporary folder.
std::string getLogDirectory(ProgramKind kind);

// The log file initLogging writes to for a kind and suffix (creates the folder).
std::string getLogFilePath(ProgramKind kind, const std::string& suffix);

// Writes text and a line end to standard error and flushes. Never throws.
void printError(const std::string& text) noexcept;

// Fixed-point text with exactly digits decimals (rounded to nearest), the decimal point always
// present ("3." for 0 digits) and '.' whatever the locale. Negative digits count as 0.
std::string formatDouble(double value, int digits);

} // namespace common
