// LZMA-alone compression: the single-stream layout of the LZMA SDK's stand-alone .lzma files
// (not 7z archives) in which control files, the commands file, the adapter program and
// compressed pack items are published.
//
//   offset 0  1 byte   properties (pb * 5 + lp) * 9 + lc
//   offset 1  4 bytes  dictionary size, little-endian
//   offset 5  8 bytes  unpacked size, little-endian; all bits set: unknown (then an end
//                      marker ends the data)
//   offset 13          LZMA data
//
// Every block read and written is reported to the observer (HDDObserver.h) with the
// compression's event id and drives, so decompression is counted into progress and
// serialised per drive like every other disc copy.
//
// Decoding failures: a header shorter than 13 bytes, or input that runs dry before the
// stated size (or before the end marker of an unknown size) throw Poco::DataException
// "SZ_ERROR_DATA"; a short write throws Poco::WriteFileException
// "SZ_ERROR_WRITE"; a coder fault throws std::runtime_error "<what>, LZMA CODE: <name>"
// (lzmaCheck), for example "Failed to decode stream, LZMA CODE: SZ_ERROR_DATA", or for a
// header that cannot be decoded "Failed to allocate memory for LZMA decoder, LZMA CODE: " and
// SZ_ERROR_UNSUPPORTED (lc + lp above 4, a properties byte above 224) or SZ_ERROR_MEM (a
// dictionary beyond the memory limit). The target keeps what was written; the object stays
// usable. Not thread-safe: one owner.
#pragma once

#include "common/UnicastNotifier.h"
#include "updater/distribution/HDDObserver.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace Patcher {

// The LZMA SDK's result names: 1 "SZ_ERROR_DATA", 2 "SZ_ERROR_MEM", 3 "SZ_ERROR_CRC",
// 4 "SZ_ERROR_UNSUPPORTED", 5 "SZ_ERROR_PARAM", 6 "SZ_ERROR_INPUT_EOF",
// 7 "SZ_ERROR_OUTPUT_EOF", 8 "SZ_ERROR_READ", 9 "SZ_ERROR_WRITE", 10 "SZ_ERROR_PROGRESS",
// 11 "SZ_ERROR_FAIL", 12 "SZ_ERROR_THREAD", 16 "SZ_ERROR_ARCHIVE", 17 "SZ_ERROR_NO_ARCHIVE",
// any other "Unknown".
const char* lzmaErrorName(int code);
// Nothing for 0; otherwise throws std::runtime_error: text, ", " when text is not empty,
// "LZMA CODE: " and the code's name.
void lzmaCheck(int code, const std::string& text);

class Compression : public UnicastNotifier<HDDEventObserver>
{
public:
    virtual void compress(std::istream& in, std::ostream& out) = 0;
    virtual void decompress(std::istream& in, std::ostream& out) = 0;

    // Decompresses the whole source file into the target (created or truncated) with a new
    // event id (given to the observer) and the drives of both paths; afterwards
    // unpackedSize() is the number of bytes written.
    void decompressFile(const std::string& source, const std::string& target);
    // The same for packedSize bytes at offset of the source (a stream inside a pack); nothing
    // beyond them is read.
    void decompressRange(const std::string& source, const std::string& target, std::int64_t offset,
                         std::int64_t packedSize);

    // Written into the header by compress (negative: unknown); read from it by decompress.
    std::int64_t unpackedSize() const { return unpackedSize_; }
    void setUnpackedSize(std::int64_t size) { unpackedSize_ = size; }
    // The number of packed bytes decompress may read.
    std::int64_t packedSize() const { return packedSize_; }
    void setPackedSize(std::int64_t size) { packedSize_ = size; }
    const DrivePair& drives() const { return drives_; }
    int eventId() const { return eventId_; }
    void setEventId(int eventId) { eventId_ = eventId; }

protected:
    std::int64_t unpackedSize_ = 0;
    std::int64_t packedSize_ = 0;
    DrivePair drives_{0, 0};
    int eventId_ = 0;

private:
    void decompressPart(const std::string& source, const std::string& target, std::int64_t offset,
                        std::int64_t packedSize, bool wholeFile);
};

class SevenZip : public Compression
{
public:
    // Enough for every dictionary the LZMA tools make at their strongest settings.
    static constexpr std::uint64_t defaultMemoryLimit = 512ull * 1024 * 1024;

    // Encoder settings: the defaults of level 5 with an end marker. Throws
    // std::runtime_error "failed to create LZMA encoder." when they cannot be made.
    explicit SevenZip(std::uint64_t memoryLimit = defaultMemoryLimit);

    // Writes the header (with unpackedSize(); set it first) and the whole input encoded,
    // ending with an end marker. An input whose length differs from a known unpackedSize()
    // throws (lzmaCheck "Failed to encode with LZMA", SZ_ERROR_PARAM): the header would lie.
    void compress(std::istream& in, std::ostream& out) override;
    // Decodes one stream of at most packedSize() bytes; see the failures above.
    void decompress(std::istream& in, std::ostream& out) override;

private:
    std::uint64_t memoryLimit_;
    unsigned char properties_[5];
};

} // namespace Patcher
