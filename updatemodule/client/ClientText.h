// The small text helpers of the update-module client: UTF-8 conversions, the time stamp that
// makes each version-list request distinct, the one-line form of the module's messages, and
// the rule for a version value that goes into a URL. Stateless; any thread.
#pragma once

#include <ctime>
#include <string>

namespace updateclient {

// Code points to UTF-8 (one to four bytes); a value that is no code point becomes U+FFFD.
std::string wideToUtf8(const std::wstring& text);
// UTF-8 to code points; a sequence cut short by the end of the text ends the conversion, an
// invalid byte becomes U+FFFD.
std::wstring utf8ToWide(const std::string& text);

// "%d_%d_%d_%d_%d_%d" of the UTC time: year, day, month, hour, minute, second, no leading zeros.
std::wstring timestampText(std::time_t time);

// Every line feed and carriage return becomes ";", then every ";;" collapses to ";".
std::wstring joinMessageLines(std::wstring text);

// A version value is one plain folder name: letters, digits, ".", "_" and "-", not only dots.
bool isPlainVersionName(const std::string& value);

} // namespace updateclient
