// Failed file-system calls as the file layer's exceptions, with errno as the exception code
// (as Poco's own file classes do), so callers translate the code the same way for both.
#pragma once

#include <string>

namespace common {

// Throws the Poco file exception that fits err (access denied, not found, exists, read-only,
// not empty, else FileException), with "<path>: <system text>" and err as its code.
[[noreturn]] void throwFileError(const std::string& path, int err);

} // namespace common
