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
constexpr std::uint64_t kProgressStep = 9999999;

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

Md5Result md5OfDescriptor(int fd, const HashProgress& progress, const std::atomic<bool>& running, int copy)
{
    Md5Result result;
    DigestContext digest;
    if (!digest.context || EVP_DigestInit_ex(digest.context, EVP_md5(), nullptr) != 1)
        return result;
    unsigned char block[kBlock];
    std::uint64_t gathered = 0;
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
        EVP_DigestUpdate(digest.context, block, static_cast<std::size_t>(n));
        if (copy >= 0 && platform::writeAll(copy, block, static_cast<std::size_t>(n)) != 0)
            return result;
        gathered += static_cast<std::uint64_t>(n);
        if (gathered > kProgressStep)
        {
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

std::string file_md5(const GameFolder& folder, const std::wstring& path, const HashProgress& progress,
                     const std::atomic<bool>& running, bool* stopped)
{
    const int fd = folder.openRead(path);
    if (fd < 0)
        return std::string();
    const Md5Result result = md5OfDescriptor(fd, progress, running);
    ::close(fd);
    if (stopped)
        *stopped = result.stopped;
    return result.text;
}

HashedCopy hashed_copy(const GameFolder& folder, const std::wstring& path, const HashProgress& progress,
                       const std::atomic<bool>& running)
{
    HashedCopy result;
    const platform::Descriptor file(folder.openRead(path));
    if (file.get() < 0)
        return result;
    result.file.reset(folder.openPrivate());
    if (result.file.get() < 0)
        return result;
    result.md5 = md5OfDescriptor(file.get(), progress, running, result.file.get());
    if (result.md5.text.empty() || ::lseek(result.file.get(), 0, SEEK_SET) != 0)
    {
        result.md5.text.clear();
        result.file.reset();
    }
    return result;
}

} // namespace updatemodule
