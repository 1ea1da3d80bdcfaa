// The texts of the update module's error codes, as get_error_msg_list shows them, and the
// system's message for an error number. Stateless; any thread.
#pragma once

#include <string>

namespace updatemodule {

// The code's own text, or "Ошибка: #<code>." for a code without one.
std::wstring error_text(int code);

// The system's message for an error number (at most 1023 characters).
std::wstring system_error_text(unsigned error);

} // namespace updatemodule
