// What lies at a host path, as stat sees it: links are followed, so a link counts as what it
// leads to and a dangling link as nothing. Never throw; an empty path or one that cannot be
// examined (no search permission on a folder on the way) is nothing. The const char* forms
// are async-signal-safe (the crash handler asks from its signal handler).
#pragma once

#include <string>

namespace platform {

// Anything: a file, a folder, a device, ...
bool fileExists(const char* hostPath);
bool fileExists(const std::string& hostPath);

// A folder, or a link to one.
bool isFolder(const char* hostPath);
bool isFolder(const std::string& hostPath);

// A regular file, or a link to one.
bool isFile(const std::string& hostPath);

// The absolute host path itself when it is a folder, else its nearest parent folder that is
// one (by name: "/a/b/../c" is left as it is); "/" at worst. A folder not yet made is
// measured, or made, where that one is.
std::string nearestExistingFolder(const std::string& hostPath);

// The target of the symbolic link itself, whatever its length; false with errno set when it
// cannot be read (not a link, or nothing there).
bool readLinkTarget(const std::string& link, std::string& target);

// A path as /proc shows it (a link's target, a line of maps) without the " (deleted)" mark of
// a replaced or removed file: the process still holds that file, under the name it had.
std::string withoutDeletedMark(const std::string& path);

} // namespace platform
