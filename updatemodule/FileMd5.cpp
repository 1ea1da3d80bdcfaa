/*
 * Computes MD5 digests as lower-case hexadecimal text through OpenSSL, from an open descriptor, a
 * file of the game folder or bytes handed over piece by piece. md5OfDescriptor holds the read
 * loop; file_md5 wraps it, and hashed_copy also has it write each block to a private file, so
 * digest and copy come from the same read. An empty text means failure.
 */
#include "updatemodule/FileMd5.h"

#include "platform/WriteAll.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updatemodule {

namespace {

constexpr std::size_t kBlock = 8192;
// Progress is reported once more than this many bytes have gathered: with full blocks after 1221
// of them, 10002432 bytes.
constexpr std::uint64_t kProgressStep = 9999999;

// Owns the context, which is null when OpenSSL could not make one; freeing null is allowed. A copy
// would free it twice.
struct DigestContext
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
};

std::string hexDigest(const unsigned char* digest, unsigned size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i)
    {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xF];
    }
    return text;
}

} // namespace

// Reads from the descriptor's current offset and leaves closing to the caller. After a stop the
// text is the digest of the part read so far, so look at stopped before using it.
Md5Result md5OfDescriptor(int fd, const HashProgress& progress, const std::atomic<bool>& running, int copy,
                          std::uint64_t limit)
{
    Md5Result result;
    DigestContext digest;
    if (!digest.context || EVP_DigestInit_ex(digest.context, EVP_md5(), nullptr) != 1)
        return result;
    unsigned char block[kBlock];
    std::uint64_t gathered = 0;
    std::uint64_t total = 0;
    for (;;)
    {
        if (!running)
        {
            result.stopped = true;
            break;
        }
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return result;
        if (n == 0)
            break;
        // total never exceeds limit, so the subtraction cannot wrap. Exactly limit bytes pass; one
        // more gives an empty text.
        if (static_cast<std::uint64_t>(n) > limit - total)
            return result;
        total += static_cast<std::uint64_t>(n);
        EVP_DigestUpdate(digest.context, block, static_cast<std::size_t>(n));
        if (copy >= 0 && platform::writeAll(copy, block, static_cast<std::size_t>(n)) != 0)
            return result;
        gathered += static_cast<std::uint64_t>(n);
        if (gathered > kProgressStep)
        {
            // The callback gets the bytes since its last call, not the total.
            if (progress)
                progress(gathered);
            gathered = 0;
        }
    }
    if (gathered > 0 && progress)
        progress(gathered);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(digest.context, value, &size);
    result.text = hexDigest(value, size);
    return result;
}

// ready is true only while bytes can still be added: a failed step or a finished digest clears it
// for good.
struct Md5Digest::Context
{
    DigestContext digest;
    bool ready = false;
};

Md5Digest::Md5Digest() : context_(std::make_unique<Context>())
{
    context_->ready = context_->digest.context && EVP_DigestInit_ex(context_->digest.context, EVP_md5(), nullptr) == 1;
}

// Defined here, where Context is a complete type.
Md5Digest::~Md5Digest() = default;

void Md5Digest::update(const void* bytes, std::size_t count)
{
    if (context_->ready)
        context_->ready = EVP_DigestUpdate(context_->digest.context, bytes, count) == 1;
}

// Gives the digest once; later calls return an empty text.
std::string Md5Digest::text()
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!context_->ready || EVP_DigestFinal_ex(context_->digest.context, value, &size) != 1)
        return std::string();
    context_->ready = false;
    return hexDigest(value, size);
}

std::string file_md5(const GameFolder& folder, const std::wstring& path, const HashProgress& progress,
                     const std::atomic<bool>& running, bool* stopped, std::uint64_t limit)
{
    // When the file does not open, *stopped is left as the caller set it.
    const int fd = folder.openRead(path);
    if (fd < 0)
        return std::string();
    const Md5Result result = md5OfDescriptor(fd, progress, running, -1, limit);
    ::close(fd);
    if (stopped)
        *stopped = result.stopped;
    return result.text;
}

HashedCopy hashed_copy(const GameFolder& folder, const std::wstring& path, std::uint64_t size,
                       const HashProgress& progress, const std::atomic<bool>& running)
{
    HashedCopy result;
    const platform::Descriptor file(folder.openRead(path));
    struct stat info;
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != size)
        return result;
    result.file.reset(folder.openPrivate());
    if (result.file.get() < 0)
        return result;
    // With size as the limit, a file that grew after the check is refused too. On success the copy
    // is rewound, ready to be read from its start.
    result.md5 = md5OfDescriptor(file.get(), progress, running, result.file.get(), size);
    // Shrunk while it was read: what was read is not what the list gives either.
    if (result.md5.text.empty() || ::lseek(result.file.get(), 0, SEEK_CUR) != static_cast<off_t>(size)
        || ::lseek(result.file.get(), 0, SEEK_SET) != 0)
    {
        result.md5.text.clear();
        result.file.reset();
    }
    return result;
}

} // namespace updatemodule
