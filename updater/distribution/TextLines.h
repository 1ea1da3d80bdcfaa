// Line and field reading shared by the distribution engine's text files: lines end at LF
// (a CR before it goes with the trimming of ASCII white space), and a last line without its
// LF is a line like any other. Free functions without state.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace Patcher {

// Reads the next line, without its LF, into line. False only when the stream had nothing
// more to give (line is then empty).
bool readLine(std::istream& in, std::string& line);

// The text without ASCII white space at either end.
std::string trimmed(const std::string& text);

// The text split at every separator, each field trimmed; empty fields are kept, so "a||b|"
// gives "a", "", "b", "".
std::vector<std::string> splitTrimmed(const std::string& text, char separator);

} // namespace Patcher
