// The tray's command line: an installer starts the tray with "-i <installer file name>" and
// "-d <install folder>"; the tray then asks the service to install the game named by the
// installer, or greets when the name names no game.
//
// Rules:
// - Element 0 (the program) is skipped. An argument beginning with "-i" or "-d" (either case,
//   so also -Install, -D) takes the next argument; both are consumed. "-i" or "-d" as the last
//   argument sets nothing. Anything else is skipped alone.
// - installPath: every '\' made '/', every double quote dropped.
// - installKey: the text of the installer's file name (a leading folder is not part of it)
//   before the separator that precedes the first "setup" (exact case); empty when "setup" is
//   missing or stands first, and for the platform's own installer "zelvo".
// - A later "-i" or "-d" replaces the earlier value; the key only when the later name gives one.
#pragma once

#include <string>
#include <vector>

namespace tray {

struct CommandLineOptions
{
    std::string installArgument;
    std::string installKey;
    std::string installPath;
};

CommandLineOptions parseCommandLine(const std::vector<std::string>& arguments);

// The game key of an installer's file name ("g7-setup.exe" gives "g7"), "" for none.
std::string installKeyOf(const std::string& installerName);

// A key that may name a game and a file: [A-Za-z0-9_.-]+ (and not "." or "..").
bool isSafeInstallKey(const std::string& key);

// {"name":"install","data":"<object as text>"} where the object holds installKey, path,
// extendedStatus "full" and isFullUpdate true; "" when the key is empty or not safe.
std::string makeInstallRequest(const CommandLineOptions& options);

} // namespace tray
