// Comparison of dotted version texts ("1.0.12.3") as the service uses them for games, its own
// updates and dependency checks. Malformed texts never throw: they compare as older (-1) or as
// far apart (999). Stateless; any thread.
#pragma once

#include <string>

namespace Helper {

// 0 for equal texts; -1 when a is empty, when the part counts differ (in both directions), when
// a part of either side is not a number, or when a is older; 1 only when a is newer. Parts are
// read like std::stoi ("01" equals "1").
int CompareVersions(const std::string& a, const std::string& b);

// How far a is ahead of b on the last part: 0 for equal texts or an empty a; 999 when the part
// counts differ, any earlier part differs as text, or a last part is not a number; otherwise
// the difference of the last parts (negative when b is ahead).
int VersionDistance(const std::string& a, const std::string& b);

// True when every dotted part of the text reads as a number (so a comparison means something).
bool IsComparableVersion(const std::string& text);

} // namespace Helper
