// Embedded resources (FindResource/LoadResource/LockResource): bytes compiled into the program
// under an integer id by the CMake function zelvo_embed_resources(<target> <id> <file> ...),
// which generates a source file that registers them before main runs.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The bytes registered under id, or nullptr with the last error set to
// ERROR_RESOURCE_TYPE_NOT_FOUND (1813) when the program has no resources at all, or
// ERROR_RESOURCE_NAME_NOT_FOUND (1814) when it has others but not this one. The pointer stays
// valid for the life of the program.
const std::string* findResource(int id);

// Registers bytes under id (the generated code calls it during static initialisation; tests
// may call it too). A second registration of the same id replaces the first.
void registerResource(int id, const unsigned char* data, std::size_t size);

} // namespace platform
