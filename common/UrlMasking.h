// The form of a URL, request target or path that may appear in a log line.
#pragma once

#include <string>

namespace common {

// The query replaced by "***" ("/a?token=1#x" -> "/a?***#x"), so that tokens carried in
// queries never reach a log.
std::string maskQuery(const std::string& urlOrTarget);

// Every URL or path inside a longer text (a word holding '/', '\' or '.' before a '?') with
// its query masked as maskQuery does; the query ends at a blank, a quote, a backslash, '>',
// ')' or a comma before a blank.
std::string maskUrlQueries(const std::string& text);

} // namespace common
