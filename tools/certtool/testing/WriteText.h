// For the tool's tests: a file of the given text.
#pragma once

#include <fstream>
#include <string>

namespace certtooltest {

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

} // namespace certtooltest
