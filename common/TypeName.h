// Readable run-time type names (g++ hands out mangled ones) for messages and the className
// of our exception classes. The returned text lives as long as the process.
#pragma once

#include <typeinfo>

namespace common {
// The demangled name of the type ("Patcher::TaskWeights"); the raw name when demangling fails.
const char* typeName(const std::type_info& type) noexcept;
} // namespace common
