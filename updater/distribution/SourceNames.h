// How a distribution's source (an HTTP(S) base URL or a folder, in directory form with its
// trailing separator) is rewritten: the secure form of a URL, the test whether a URL names
// this machine, and the whole-segment replacements by which an environment leads to its base
// and a version to an older one. Only whole path segments are compared, never substrings, so
// "1.0.5" never matches inside "11.0.55" or inside a host name.
// Free functions without state.
#pragma once

#include <string>

namespace Patcher {

// "https:" in place of a leading "http:" (any letter case); anything else is returned as it is.
std::string secureUrl(const std::string& url);

// True when the URL's parsed host is a loopback name: 127.x.y.z, "localhost" or "::1".
// False for a folder and for a text that does not parse as a URL.
bool isOnThisMachine(const std::string& url);

// The last path segment of a source in directory form ("" when there is none).
std::string lastSegment(const std::string& source);

// The source without its last segment, in directory form, when that segment is exactly
// folder; otherwise InvalidDistr "The source does not end in the environment's folder:
// <folder>" (code 5).
std::string parentOfSegment(const std::string& source, const std::string& folder);

// The source with its last segment, which must be exactly from, replaced by to; otherwise
// std::runtime_error "Failed to find new version string in a root: <from> in <source>".
std::string replaceLastSegment(const std::string& source, const std::string& from, const std::string& to);

// The place of a name on a files root (URL or folder).
std::string onRoot(const std::string& root, const std::string& name);

} // namespace Patcher
