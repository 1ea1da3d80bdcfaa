// Text helpers of the updater's console: character counts and cuts of UTF-8 text (one
// character per code point, as the console's columns count them), banner centring, and the
// size, speed, duration and percent texts of the progress printers. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utilities {

// The number of characters (code points) of UTF-8 text.
std::size_t characterCount(const std::string& text);
// The first / last count characters (the whole text when it is shorter); never splits a
// character.
std::string firstCharacters(const std::string& text, std::size_t count);
std::string lastCharacters(const std::string& text, std::size_t count);

// When the text's length + 2 is less than width: a line of width fill characters with the text
// at (width - length) / 2 and a blank on each side of it; otherwise the text unchanged.
// centerText("ab", '=', 10) == "=== ab ===".
std::string centerText(const std::string& text, char fill, int width);

} // namespace Utilities

namespace Patcher {

// Two decimals and the largest unit (binary multiples) that reaches 1: "3.00 GB", "1.50 KB";
// below 1 KB the integer and " B" ("1023 B").
std::string formatSize(std::int64_t bytes);
// Bytes per millisecond as a rate per second: formatSize(value * 1000) + "/s".
std::string formatSpeed(std::int64_t bytesPerMillisecond);
// "1h, 1m" with hours (modulo 24) and minutes, "2m 5s" below an hour, "59s" below a minute.
std::string formatDuration(std::int64_t seconds);
// The number right-aligned in 3 columns and "%": " 42%".
std::string formatPercent(int percent);

} // namespace Patcher
