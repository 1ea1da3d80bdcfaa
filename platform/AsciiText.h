// Letter case of ASCII text, the same in every program whatever its locale: only 'A'..'Z'
// change, every other byte (the bytes of UTF-8 sequences included) stays as it is, so the
// text keeps its length and every offset into it.
#pragma once

#include <string>

namespace platform {

char asciiLower(char c);
std::string asciiLower(std::string text);

} // namespace platform
