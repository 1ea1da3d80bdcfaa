// Joining names onto a base that is either an HTTP(S) URL or a local folder, as distributions
// are addressed: the same relative names ("data\maps\a.pak") are fetched from a server or
// copied from a folder. Also the checked join through which names that come from a
// distribution reach the disc: such a name never leaves its folder.
// Paths are Windows paths ("C:\Games\Foo") or host paths starting with '/'; names may use '\'
// or '/'. Free functions without state.
#pragma once

#include <string>

namespace Utilities {

// True for a text that begins with "http://" or "https://", in any case.
bool isHttpUrl(const std::string& text);

// The name on its base, for trusted names:
// - a URL name (isHttpUrl) or an absolute path ("C:\x", "\x", "/x", "\\server\x") comes back
//   unchanged;
// - onto a URL base: the name with '/' separators after the base's path (a '/' between them
//   when the base has none), "." and ".." segments resolved;
// - onto a folder: the joined path in the folder's form (backslashes for a Windows path, '/'
//   for a host path), "." and ".." resolved; the drive letter is kept as the base writes it.
// Blanks, '%' and other characters are kept as they are, never percent-encoded or decoded.
std::string joinUrlOrPath(const std::string& name, const std::string& base);

// A URL with '/' for every '\' and one trailing '/'; a folder path normalised in its own form
// with one trailing separator ("C:\Games\Foo" -> "C:\Games\Foo\").
std::string toDirectoryUrlOrPath(const std::string& text);

// True for a name that stays inside any folder it is joined to: not empty, relative (no
// leading separator, no drive or other ':'), no ".." component, no control character, and at
// least one component other than ".".
bool isSafeRelativeName(const std::string& name);

// The name joined onto the folder, for names that come from a distribution (lists, packs,
// control files). Separators of the folder's form; empty and "." components are dropped.
// A name that isSafeRelativeName refuses throws InvalidDistr (code 5) "Unsafe name '<name>'
// (control characters shown as '?'); nothing is touched on the disc.
std::string joinCheckedPath(const std::string& folder, const std::string& name);

} // namespace Utilities
