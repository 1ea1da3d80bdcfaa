// The check and normal form of an install folder typed by the user: "X:\" followed by parts
// separated by runs of "\" or "/", blanks trimmed at both ends. A part may not hold \ / : * " < >
// and may not end in "."; "?" and "|" pass, and the disk is never looked at. The working
// buffer holds 259 characters, so a longer path is invalid.
#pragma once

#include <string>
#include <string_view>

namespace skin {

struct PathCheck
{
    bool valid = false;
    std::u16string normalised; // drive letter as typed, ":", then "\" and each part; "C:" for "C:\"
};

constexpr std::size_t pathBufferSize = 260; // characters, terminator included

PathCheck isValidPathRule(std::u16string_view path);

} // namespace skin
