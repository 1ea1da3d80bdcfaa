// The security component's list of versions as the update-module client reads it: one
// "<game key> <version>" pair a line, keys compared without regard to case.
//
// Lines end after a line feed or after 1024 bytes; at most 2001 are read. A line is split into
// tokens: runs of non-blank characters, or text between double quotes (a quote never closed
// leaves the rest of the line, quote included, as one token); a line whose first token begins
// with "#" counts as empty. Two tokens add a pair (a key seen before keeps its first value), no
// token is skipped, any other count empties the map and ends the reading. Stateless; any thread.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

namespace updateclient {

// Orders ASCII letters without regard to case; a key that is a prefix of a longer one comes first.
struct NoCaseLess
{
    bool operator()(const std::string& left, const std::string& right) const;
};

using VersionList = std::map<std::string, std::string, NoCaseLess>;

std::vector<std::string> versionListTokens(const std::string& line);

// Empties list, reads the stream into it; true when it then holds entries.
bool parseVersionList(std::istream& in, VersionList& list);

} // namespace updateclient
