// The checks every name read from a distribution file (control, delete and version
// information files) or from the cache file passes before it is used, and the join through
// which such a name reaches the game folder. A name that fails is an invalid distribution
// (InvalidDistr, code 5); nothing on the disc is touched by it.
//
// Item names: relative, '\' or '/' separators, every component neither empty nor "." nor
// "..", no drive, no leading separator, no ':' and no control character.
// SHA-1 texts: exactly 40 hexadecimal digits. Versions and environment names: no separator,
// no ':', no control character, not "." or "..".
// Free functions; joinInsideFolder reads the file system, the others only their argument.
#pragma once

#include <string>

namespace Patcher {

bool isSafeItemName(const std::string& name);
bool isSha1Text(const std::string& text);
bool isSafeVersion(const std::string& version);

// The same checks throwing InvalidDistr: "Unsafe <what> '<name>'", "Invalid SHA-1 '<text>'",
// "Invalid version '<version>'" (control characters shown as '?').
void checkItemName(const std::string& name, const std::string& what = "name");
void checkSha1Text(const std::string& text);
void checkVersion(const std::string& version);

// The text with control characters shown as '?', for messages about refused names.
std::string printableName(const std::string& text);

// The path of the item name inside the folder (a Windows path or a host path), in the
// folder's form. Refuses, with InvalidDistr, a name that isSafeItemName refuses and a path
// that leaves the folder on the disc: a symbolic link below the folder on the way to the
// item (the item itself included) that points outside the folder, or that points nowhere.
// A folder that does not exist yet holds nothing to follow.
std::string joinInsideFolder(const std::string& folder, const std::string& name);

} // namespace Patcher
