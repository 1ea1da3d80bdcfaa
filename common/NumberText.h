// Numbers read from text the way the C++ runtime's std::stoi and std::stod read them (leading
// white space skipped, an optional sign, as many characters as form a number, the rest
// ignored), failing with the texts that runtime gives and that logs and pages quote:
// "invalid stoi argument" / "stoi argument out of range" (std::invalid_argument /
// std::out_of_range), and the same with "stod" for doubles. Pure; any thread.
#pragma once

#include <string>

namespace common {

// Base 10. No digits at the start: "invalid stoi argument"; outside int: "stoi argument out
// of range".
int toInt(const std::string& text);
// No number at the start: "invalid stod argument"; beyond a double (overflow or underflow):
// "stod argument out of range".
double toDouble(const std::string& text);

} // namespace common
