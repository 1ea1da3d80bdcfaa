// Texts made from URLs: the target written into a request line, and the form of a URL or a
// target that may appear in a log line.
#pragma once

#include "common/UrlMasking.h"

#include <string>

namespace Poco {
class URI;
}

namespace vav {

using common::maskQuery;

// The request target of a URI: its path and query, "/" when the path is empty; never the
// fragment.
std::string requestTargetOf(const Poco::URI& uri);

// The target as written into a request line: a fragment dropped, "/" for an empty text.
// A control character or a blank (which would end or split the line) throws
// Poco::InvalidArgumentException.
std::string checkedRequestTarget(const std::string& target);

// True when the text holds a character below 0x20 or 0x7f.
bool hasControlCharacter(const std::string& text);

} // namespace vav
