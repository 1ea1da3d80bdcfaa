// UTF-8 (exception messages) and UTF-16 (everything the host sees).
#pragma once

#include <string>

namespace skin {

std::wstring toWideText(const std::string& utf8);
std::string toUtf8(const std::wstring& text);

} // namespace skin
