// Text conversion between UTF-8 (every std::string of the system) and wide text.
// std::wstring is the wide text of the W-suffixed operations: UTF-32 here, where wchar_t has
// 32 bits (UTF-16 on Windows), so one wchar_t is one character. std::u16string is UTF-16
// proper, surrogate pairs for characters outside the Basic Multilingual Plane, for data that
// must be UTF-16 whatever the host (resources, protocol fields). Every ill-formed sequence
// (bad bytes, overlong forms, lone surrogates, values above U+10FFFF) becomes U+FFFD and the
// rest of the text is kept; the conversions never throw.
#pragma once

#include <string>

namespace common {

std::wstring toWide(const std::string& utf8);
std::string toUtf8(const std::wstring& wide);

std::u16string toUtf16(const std::string& utf8);
std::string toUtf8(const std::u16string& utf16);

} // namespace common

namespace Utilities {

using common::toUtf16;
using common::toUtf8;
using common::toWide;

} // namespace Utilities
