// System error texts, as FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM) gives them: our table of
// the Windows codes and HRESULTs the system logs, with Windows' own wording and its trailing
// CR LF; other codes that are errno values get the C library's text.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The text for a Windows error code or HRESULT, ending in "\r\n" as FormatMessage's does;
// "" when nothing is known about the code.
std::string formatMessage(std::uint32_t code);

} // namespace platform
