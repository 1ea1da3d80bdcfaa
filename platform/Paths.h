// Windows paths to host paths, the way Wine maps drives: a drive table gives each letter a
// host folder (C: = <root>/var/lib/zelvo/drive_c, Z: = /, more from the environment or
// setDrive). hostPath is the one function that turns a Windows path into a host path at the
// file-system boundary; nothing else converts. Names are case-insensitive as on Windows:
// an existing component is found whatever its case; new components keep the case written.
// Thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

// The host path for a Windows path ("C:\Games\Foo", '\' or '/' separators) or a host path
// (starting with '/': returned with "." components and doubled or trailing separators
// dropped; ".." is kept since host links make it mean more than text; not resolved, as host
// names are case-sensitive).
// - Existing components are matched case-insensitively (an exact match wins over others); a
//   name with no exact match and several that differ only in case is refused.
// - ".." is resolved but never climbs above the drive's root ("C:\..\x" is "C:\x").
// - Refused with Poco::PathSyntaxException: UNC paths ("\\server\share", also "//server/share",
//   which is never taken for a host path), device paths
//   ("\\?\", "\\.\"), paths without a drive ("Games\Foo", "\Games"), drive-relative paths
//   ("C:Games"), unknown drives, and names holding a NUL character.
// A trailing separator is dropped; "C:" and "C:\" are the drive's folder itself.
std::string hostPath(const std::string& path);

// Every host path the Windows path may name: as hostPath, but where a name matches several
// entries by case and none exactly, each of them (at most `most` paths; more throw
// Poco::RangeException). Poco::PathSyntaxException for a path hostPath refuses for its form or
// drive.
std::vector<std::string> hostPathsByCase(const std::string& path, std::size_t most);

// Whether two names are one Windows name: equal but for letter case, by Unicode's case rules
// ("Äpfel" and "äpfel", the Kelvin sign and "k"). The one rule for every comparison of names.
bool sameWindowsName(const std::string& left, const std::string& right);

// The Windows form of a host path (or of a Windows path, returned normalised): the drive whose
// folder holds the path most specifically, else Z:. "/srv/x" with no other drive = "Z:\srv\x".
std::string windowsPath(const std::string& hostPath);

// Maps a drive letter (either case) to a host folder; an empty folder removes the mapping.
// Mappings set here override the defaults and ZELVO_DRIVES until the process ends.
// Also configurable with the environment: ZELVO_DRIVES="D=/mnt/games;E=/srv/e".
void setDrive(char letter, const std::string& hostFolder);

// The host folder of a drive letter, or "" when the drive is not mapped.
std::string driveFolder(char letter);

// The entries of a drive setting in the environment ("D=value;E=value", "D:=" also taken), in
// their order, each with its upper-case drive letter; entries without a letter are skipped.
// Callers judge the values (a later valid entry wins).
std::vector<std::pair<char, std::string>> driveSettingEntries(const char* variable);

// True for "X:..." and "\\..." forms (a Windows path rather than a host path).
bool isWindowsPath(const std::string& path);

// True for '\\' and '/', which Windows paths take alike (so do the update server's names).
bool isSeparator(char c);
bool isSeparator(wchar_t c);

} // namespace platform
