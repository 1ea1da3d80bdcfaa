// The small text conversions the update module relies on. Wide texts are wchar_t (one
// character per unit here); narrow texts are UTF-8 unless said otherwise. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updatemodule {

// Leading and trailing white space, NUL and LF removed.
std::string trim(const std::string& text);
std::wstring trim(const std::wstring& text);

// After trimming: 1 to 21 characters, an optional leading "-", then digits only. Empty on
// anything else, and on a value beyond 64 bits.
std::optional<std::int64_t> parseDecimal(std::wstring_view text);
std::optional<std::int64_t> parseDecimal(std::string_view text);

std::string wideToUtf8(const std::wstring& text);
std::wstring utf8ToWide(const std::string& text);

// Appends the single-byte form of the log to bytes: Cyrillic U+0410-U+044F to 0xC0-0xFF, Ё to
// 0xA8, ё to 0xB8, every other character to its low byte.
void appendLogBytes(std::string& bytes, std::wstring_view text);

// Lowercase digits, no leading zeros ("0" for zero).
std::string hexText(std::uint64_t value);

// Latin A-Z and Cyrillic А-Я only.
std::wstring lowerCase(const std::wstring& text);
bool equalNoCase(const std::wstring& left, const std::wstring& right);
// A strict weak order without regard to case (lowerCase of both).
struct NoCaseLess
{
    bool operator()(const std::wstring& left, const std::wstring& right) const;
};

// True for a checksum field: empty, or 32 hexadecimal digits (either case).
bool isChecksumText(std::wstring_view text);

// True when a relative path from a list or a package stays inside the folder it belongs to:
// not empty, no drive, no ":", no leading separator, no empty, "." or ".." component, no
// character below 0x20 nor 0x7F. Separators are "\" and "/".
bool isSafeRelativePath(std::wstring_view path);

} // namespace updatemodule
