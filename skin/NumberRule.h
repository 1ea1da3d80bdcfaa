// The installer's number rule for numeric arguments on the string stack: "0" followed by an
// octal digit reads octal, "0x"/"0X" reads hexadecimal, else an optional "-" and decimal
// digits. Reading stops at the first character that does not fit; no "+" and no sign before
// "0x" are accepted (they read as 0). 32-bit arithmetic that wraps, whatever the pointer size.
#pragma once

#include <cstdint>
#include <string_view>

namespace skin {

std::int32_t readNumber(std::u16string_view text);

} // namespace skin
