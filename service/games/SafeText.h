// Guards for texts that come from the game configuration: names that become file or registry
// key names, and regular expressions matched against local values.
#pragma once

#include <boost/regex.hpp>

#include <string>

namespace data {

// True when the text is made only of [A-Za-z0-9_.-] and holds no "..". The empty text is not
// a name.
bool isSafeName(const std::string& text);

// A whole-text match under Boost's complexity limit. A match that exceeds the limit (or any
// other matcher failure) counts as no match, logged at error level on the root logger with
// the pattern's text.
bool safeRegexMatch(const std::string& text, const boost::regex& pattern);

} // namespace data
