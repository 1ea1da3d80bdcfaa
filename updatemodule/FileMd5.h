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

// Hashes an open descriptor from its current position to its end; each block read is written
// to copy too when it is given (a failed write: no digest).
Md5Result md5OfDescriptor(int fd, const HashProgress& progress, const std::atomic<bool>& running, int copy = -1);

// The MD5 of a file below the game folder; an empty text when it cannot be opened.
std::string file_md5(const GameFolder& folder, const std::wstring& path, const HashProgress& progress,
                     const std::atomic<bool>& running, bool* stopped = nullptr);

// A file below the game folder copied, while it is hashed, into a file of the module's own
// (GameFolder::openPrivate), left at its start: what is read from the copy is what the digest
// says, whatever is done to the file at its name meanwhile. No file (and an empty text) when
// it cannot be opened, read or copied.
struct HashedCopy
{
    platform::Descriptor file;
    Md5Result md5;
};
HashedCopy hashed_copy(const GameFolder& folder, const std::wstring& path, const HashProgress& progress,
                       const std::atomic<bool>& running);

} // namespace updatemodule
