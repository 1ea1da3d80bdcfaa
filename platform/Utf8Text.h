// One character to UTF-8, the one encoder of every program and of the update module's client,
// which links nothing above this layer. One to four bytes; a value that is no Unicode scalar
// value (a surrogate, anything above U+10FFFF) becomes U+FFFD.
#pragma once

#include <string>

namespace platform {

void appendUtf8(std::string& out, char32_t code);

} // namespace platform
