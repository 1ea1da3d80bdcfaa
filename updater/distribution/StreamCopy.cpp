/*
 * Moves bytes in blocks between streams, with each read and each write inside its own
 * HDDEventScope and reported once that scope has closed. copyStream and copyStreamRange share
 * copyBlock; copyFileRange opens files around the range copy and judges the result with checkCopy,
 * while sha1OfFile runs copyStream into a DigestSink, so hashing reports the same events as
 * copying. The loops merely stop at a stream that went bad, so the stream states must be looked at
 * afterwards.
 */
#include "updater/distribution/StreamCopy.h"

#include "common/FileError.h"
#include "common/FileOperations.h"
#include "common/UpdaterError.h"
#include "platform/FileFacts.h"
#include "platform/LastError.h"
#include "platform/Paths.h"

#include <Poco/DigestEngine.h>
#include <Poco/File.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <vector>

namespace Patcher {
namespace {

// SHA-1 by OpenSSL's EVP interface, which sets OpenSSL up once for the process by itself.
// Poco's own engine takes and gives back Poco's hold on OpenSSL with every hash, and Poco
// does that unsafely when two threads take the first hold and give back the last at once.
// A failure shows when the digest is taken, never as the digest of part of the bytes.
class Sha1Engine : public Poco::DigestEngine
{
public:
    Sha1Engine() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free)
    {
        if (!context_)
            throw std::bad_alloc();
        reset();
    }

    std::size_t digestLength() const override { return static_cast<std::size_t>(EVP_MD_get_size(EVP_sha1())); }

    // A successful start also clears failed_, so one failed hash does not spoil the next.
    void reset() override { failed_ = EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr) != 1; }

    const Digest& digest() override
    {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        if (failed_ || EVP_DigestFinal_ex(context_.get(), value, &size) != 1)
            throw InternalError("The SHA-1 digest failed.");
        digest_.assign(value, value + size);
        // A finished context takes no more bytes, so it is started again for the next hash.
        // digest_ is left alone, and the returned reference keeps its value until the next
        // digest().
        reset();
        return digest_;
    }

protected:
    void updateImpl(const void* data, std::size_t length) override
    {
        // Once failed_ is set it stays set until reset(), and no further bytes reach the context.
        failed_ = failed_ || EVP_DigestUpdate(context_.get(), data, length) != 1;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
    bool failed_ = false;
    Digest digest_;
};

// An output stream buffer that feeds a digest engine.
class DigestSink : public std::streambuf
{
public:
    explicit DigestSink(Poco::DigestEngine& engine) : engine_(engine) {}

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize count) override
    {
        engine_.update(bytes, static_cast<unsigned>(count));
        // The full count is returned whatever the engine did, so the ostream above stays good and
        // a failure waits in the engine until digest().
        return count;
    }

    // The buffer has no put area, so a single put() arrives here instead of in xsputn. not_eof
    // keeps a call with eof from looking like a failure.
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
        {
            const char byte = traits_type::to_char_type(c);
            engine_.update(&byte, 1);
        }
        return traits_type::not_eof(c);
    }

private:
    // Not owned: the engine must outlive the sink, as the declaration order in sha1OfFile ensures.
    Poco::DigestEngine& engine_;
};

std::ifstream openInput(const std::string& path)
{
    std::ifstream in(platform::hostPath(path), std::ios::in | std::ios::binary);
    // errno is read right after the failed open, and the error names the path as the caller wrote
    // it.
    if (!in)
        common::throwFileError(path, errno);
    return in;
}

std::ofstream openOutput(const std::string& path)
{
    std::ofstream out(platform::hostPath(path), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out)
        common::throwFileError(path, errno);
    return out;
}

std::vector<char> makeBuffer(std::size_t bufferSize)
{
    // With a size of 0 the first read would bring nothing, which copyStream takes for the end of
    // the input.
    if (bufferSize == 0)
        throw std::invalid_argument("Invalid buffer size.");
    return std::vector<char>(bufferSize);
}

// Runs before the first block, so an observer that refuses the id ends the copy before a byte has
// moved.
void registerCopy(HDDEventObserver* observer, int eventId)
{
    if (observer != nullptr)
        observer->setEventId(eventId);
}

// One block: a read under the read scope, then a write of what was read under the write
// scope, each reported. Returns the bytes moved.
std::size_t copyBlock(std::istream& in, std::ostream& out, std::vector<char>& buffer, std::size_t wanted,
                      HDDEventObserver* observer, const DrivePair* drives, int eventId)
{
    std::size_t count = 0;
    {
        HDDEventScope scope(observer, drives, HDDEventScope::Side::read);
        // If either stream has failed, count stays 0 and the block is still reported; copyStream
        // ends on that.
        if (in.good() && out.good())
        {
            in.read(buffer.data(), static_cast<std::streamsize>(wanted));
            count = static_cast<std::size_t>(in.gcount());
        }
    }
    if (observer != nullptr)
        observer->onRead(eventId, count, buffer.data());
    {
        // Opened for an empty block too, so every block gives the observer a complete set of
        // events.
        HDDEventScope scope(observer, drives, HDDEventScope::Side::write);
        if (count > 0)
            out.write(buffer.data(), static_cast<std::streamsize>(count));
    }
    if (observer != nullptr)
        observer->onWritten(eventId, count, buffer.data());
    return count;
}

} // namespace

std::uint64_t copyStream(std::istream& in, std::ostream& out, HDDEventObserver* observer, const DrivePair* drives,
                         std::size_t bufferSize)
{
    std::vector<char> buffer = makeBuffer(bufferSize);
    const int eventId = nextEventId();
    registerCopy(observer, eventId);
    std::uint64_t total = 0;
    // With a buffer of 8192, an input of 8197 bytes gives blocks of 8192, 5 and 0. The short read
    // already ends the input; the empty block closes the report.
    for (;;)
    {
        const std::size_t count = copyBlock(in, out, buffer, bufferSize, observer, drives, eventId);
        total += count;
        if (count == 0)
            return total;
    }
}

std::uint64_t copyStreamRange(std::istream& in, std::ostream& out, std::int64_t offset, std::int64_t count,
                              HDDEventObserver* observer, const DrivePair* drives, std::size_t bufferSize)
{
    std::vector<char> buffer = makeBuffer(bufferSize);
    const int eventId = nextEventId();
    registerCopy(observer, eventId);
    in.seekg(offset, std::ios::beg);
    std::uint64_t total = 0;
    std::int64_t remaining = count;
    while (remaining > 0 && in.good() && out.good())
    {
        // The minimum is taken in 64 bits before the cast. A count of 9000 with a buffer of 4096
        // asks for 4096, 4096 and 808, and then stops without an empty block.
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(bufferSize)));
        const std::size_t moved = copyBlock(in, out, buffer, wanted, observer, drives, eventId);
        if (moved == 0)
            break;
        total += moved;
        remaining -= static_cast<std::int64_t>(moved);
    }
    return total;
}

void checkCopy(const std::istream& in, const std::ostream& out, std::uint64_t copied, std::int64_t expected,
               const std::string& targetPath)
{
    // Only the bad bit counts, since reaching the end of the input sets the fail bit in a normal
    // copy.
    if (in.bad())
        throw InternalError("The stream is corrupted.");
    // Tested before the count, because copied includes a block whose write failed.
    if (out.bad())
        throw UpdaterError("Failed to write into file: " + targetPath, static_cast<int>(platform::currentErrorCode()));
    // The sign is tested first, as the cast would turn -5 into a huge number.
    if (expected < 0 || copied != static_cast<std::uint64_t>(expected))
        throw InternalError("Not all bytes has been copied into file: " + targetPath);
}

void copyFileRange(const std::string& source, const std::string& target, std::int64_t offset, std::int64_t count,
                   HDDEventObserver* observer)
{
    // Both drives are worked out before a file is opened, so a refused path leaves an existing
    // target untouched.
    const DrivePair drives(Utilities::getDriveLetter(source), Utilities::getDriveLetter(target));
    // The source comes first: if it is missing, the target is not truncated.
    std::ifstream in = openInput(source);
    std::ofstream out = openOutput(target);
    const std::uint64_t copied = copyStreamRange(in, out, offset, count, observer, &drives, copyBufferSize);
    // Bytes still in the stream's buffer can fail to reach the file; flushing now lets checkCopy
    // see that.
    out.flush();
    checkCopy(in, out, copied, count, target);
}

std::uint64_t sha1OfFile(const std::string& path, std::string& sha1, HDDEventObserver* observer)
{
    // The digest lies in memory, so the write side gets drive 0.
    const DrivePair drives(Utilities::getDriveLetter(path), 0);
    std::ifstream in = openInput(path);
    Sha1Engine engine;
    DigestSink sink(engine);
    std::ostream digest(&sink);
    const std::uint64_t size = copyStream(in, digest, observer, &drives, copyBufferSize);
    // Comes before sha1 is assigned, so after a read fault the caller's string is unchanged.
    if (in.bad())
        throw InternalError("The stream is corrupted.");
    sha1 = Poco::DigestEngine::digestToHex(engine.digest());
    return size;
}

std::size_t sha1OfText(const std::string& text, std::string& sha1)
{
    Sha1Engine engine;
    engine.update(text);
    sha1 = Poco::DigestEngine::digestToHex(engine.digest());
    return text.size();
}

std::int64_t fileModificationTime(const std::string& path)
{
    return static_cast<std::int64_t>(Poco::File(platform::hostPath(path)).getLastModified().epochTime());
}

void makeHidden(const std::string&)
{
}

bool fileExists(const std::string& path)
{
    return platform::fileExists(platform::hostPath(path));
}

void copyFile(const std::string& source, const std::string& target)
{
    const std::string from = platform::hostPath(source);
    const std::string to = platform::hostPath(target);
    std::error_code error;
    // A folder is no regular file yet sets no error, so it is reported as ENOENT.
    if (!std::filesystem::is_regular_file(from, error))
        common::throwFileError(source, error ? error.value() : ENOENT);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        common::throwFileError(target, error.value());
}

} // namespace Patcher
