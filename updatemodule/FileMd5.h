// MD5 (RFC 1321, by OpenSSL) of a file, as 32 lowercase hexadecimal digits. The file is read
// in blocks of 8192 bytes; running is tested before every block and ends the reading early.
// progress receives the bytes hashed each time more than 9,999,999 have gathered, and the
// rest at the end. Any thread.
#pragma once

#include "updatemodule/GameFolder.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace updatemodule {

using HashProgress = std::function<void(std::uint64_t bytes)>;

struct Md5Result
{
    std::string text;     // empty when the file could not be opened or read, or was too long
    bool stopped = false; // running was cleared before the end
};

constexpr std::uint64_t kNoSizeLimit = ~std::uint64_t(0);

// Hashes an open descriptor from its current position to its end; each block read is written
// to copy too when it is given (a failed write: no digest). More than limit bytes give no
// digest, and no more than limit bytes reach the copy.
Md5Result md5OfDescriptor(int fd, const HashProgress& progress, const std::atomic<bool>& running, int copy = -1,
                          std::uint64_t limit = kNoSizeLimit);

// MD5 fed block by block, for bytes that pass by once (a decoder's output).
class Md5Digest
{
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;
    void update(const void* bytes, std::size_t count);
    // The digest of everything given; the object is done with then. Empty when it failed.
    std::string text();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The MD5 of a file below the game folder; an empty text when it cannot be opened, or holds
// more than limit bytes.
std::string file_md5(const GameFolder& folder, const std::wstring& path, const HashProgress& progress,
                     const std::atomic<bool>& running, bool* stopped = nullptr, std::uint64_t limit = kNoSizeLimit);

// A file below the game folder copied, while it is hashed, into a file of the module's own
// (GameFolder::openPrivate), left at its start: what is read from the copy is what the digest
// says, whatever is done to the file at its name meanwhile. The copy is of exactly size bytes,
// the size the list gives: a file of another size when it is opened, or one that grows past
// size while it is read, is refused without copying more than size bytes (so the user cannot
// make root fill the volume). No file (and an empty text) when it cannot be opened, read or
// copied, or has not that size.
struct HashedCopy
{
    platform::Descriptor file;
    Md5Result md5;
};
HashedCopy hashed_copy(const GameFolder& folder, const std::wstring& path, std::uint64_t size,
                       const HashProgress& progress, const std::atomic<bool>& running);

} // namespace updatemodule
