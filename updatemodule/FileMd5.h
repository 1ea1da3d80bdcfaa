// MD5 (RFC 1321, by OpenSSL) of a file, as 32 lowercase hexadecimal digits. The file is read
// in blocks of 8192 bytes; running is tested before every block and ends the reading early.
// progress receives the bytes hashed each time more than 9,999,999 have gathered, and the
// rest at the end. Any thread.
#pragma once

#include "updatemodule/GameFolder.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace updatemodule {

using HashProgress = std::function<void(std::uint64_t bytes)>;

struct Md5Result
{
    std::string text;     // empty when the file could not be opened or read
    bool stopped = false; // running was cleared before the end
};

// Hashes an open descriptor from its current position to its end.
Md5Result md5OfDescriptor(int fd, const HashProgress& progress, const std::atomic<bool>& running);

// The MD5 of a file below the game folder; an empty text when it cannot be opened.
std::string file_md5(const GameFolder& folder, const std::wstring& path, const HashProgress& progress,
                     const std::atomic<bool>& running, bool* stopped = nullptr);

} // namespace updatemodule
