#include "common/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

namespace {
std::string demangle(const char* raw)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(raw);
}
} // namespace

namespace common {
const char* typeName(const std::type_info& type) noexcept
{
    // Never destroyed: className() hands out plain pointers, and exceptions may still be
    // described while static objects are being torn down at exit.
    static std::mutex mutex;
    static auto& names = *new std::map<std::type_index, std::string>;
    try
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = names.find(type);
        if (found == names.end())
            found = names.emplace(type, demangle(type.name())).first;
        return found->second.c_str();
    }
    catch (...)
    {
        return type.name();
    }
}
} // namespace common
