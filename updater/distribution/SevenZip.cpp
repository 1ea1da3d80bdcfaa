/*
 * Packs and unpacks LZMA streams with a 13-byte header, using liblzma but reporting errors under
 * SZ_ERROR names. decompressPart opens the files and sets the event id, drives and packed size
 * that decompress then relies on. Both coder loops move data through 64 KB buffers by way of
 * LzmaInStream and LzmaOutStream, which tell the observer about disc traffic. compress writes the
 * header itself from properties_ and unpackedSize_, so that size has to be set before it runs.
 */
#include "updater/distribution/SevenZip.h"

#include "common/FileError.h"
#include "common/FileOperations.h"
#include "platform/LastError.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace Patcher {
namespace {

constexpr std::size_t diskBlockSize = 8192;
constexpr std::size_t coderBufferSize = 65536;
// Five bytes of coder properties followed by the unpacked size as eight bytes, lowest first.
constexpr std::size_t headerSize = 13;
constexpr int presetLevel = 5;

constexpr int SZ_ERROR_DATA = 1;
constexpr int SZ_ERROR_MEM = 2;
constexpr int SZ_ERROR_UNSUPPORTED = 4;
constexpr int SZ_ERROR_PARAM = 5;
constexpr int SZ_ERROR_INPUT_EOF = 6;
constexpr int SZ_ERROR_WRITE = 9;
constexpr int SZ_ERROR_FAIL = 11;

const char* const allocateText = "Failed to allocate memory for LZMA decoder";
const char* const decodeText = "Failed to decode stream";
const char* const encodeText = "Failed to encode with LZMA";

// Translates liblzma results into the codes that lzmaCheck reports. LZMA_STREAM_END counts as
// success, so a caller that has to tell the end from "go on" must test the raw result first.
int sdkCode(lzma_ret result)
{
    switch (result)
    {
    case LZMA_OK:
    case LZMA_STREAM_END:
        return 0;
    case LZMA_DATA_ERROR:
        return SZ_ERROR_DATA;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        return SZ_ERROR_MEM;
    case LZMA_FORMAT_ERROR:
    case LZMA_OPTIONS_ERROR:
        return SZ_ERROR_UNSUPPORTED;
    case LZMA_PROG_ERROR:
        return SZ_ERROR_PARAM;
    case LZMA_BUF_ERROR:
        return SZ_ERROR_INPUT_EOF;
    default:
        return SZ_ERROR_FAIL;
    }
}

// Results that come from the header (properties, dictionary), before any data is decoded.
bool isHeaderFault(lzma_ret result)
{
    return result == LZMA_FORMAT_ERROR || result == LZMA_OPTIONS_ERROR || result == LZMA_MEM_ERROR
           || result == LZMA_MEMLIMIT_ERROR;
}

// Taken at the moment of the throw, so that the exception carries the system's last error as its
// code.
int systemErrorCode()
{
    return static_cast<int>(platform::currentErrorCode());
}

[[noreturn]] void throwDataError()
{
    throw Poco::DataException("SZ_ERROR_DATA", systemErrorCode());
}

// The coder's view of the input: at most one disc block per call, under the read scope of
// the source drive, reported to the observer.
class LzmaInStream
{
public:
    LzmaInStream(std::istream& in, HDDEventObserver* observer, const DrivePair& drives, int eventId, bool raising)
        : in_(in)
        , observer_(observer)
        , drives_(drives)
        , eventId_(eventId)
        , raising_(raising)
    {
    }

    std::size_t read(unsigned char* buffer, std::size_t size)
    {
        // Larger requests are cut to one block, so a short count here doesn't mean the end of the
        // input; fill repeats the call until the buffer is full.
        size = std::min(size, diskBlockSize);
        std::size_t count = 0;
        try
        {
            HDDEventScope scope(observer_, &drives_, HDDEventScope::Side::read);
            in_.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
            count = static_cast<std::size_t>(in_.gcount());
        }
        catch (...)
        {
            // decompress wants the exception itself. For compress a failed read looks like the end
            // of the input, and its final size check then finds that bytes are missing.
            if (raising_)
                throw;
            count = 0;
        }
        // Reported once the read scope has closed, and only for bytes that arrived; the call that
        // meets the end reports nothing.
        if (count > 0 && observer_ != nullptr)
            observer_->onRead(eventId_, count, reinterpret_cast<const char*>(buffer));
        return count;
    }

    // Reads until size bytes arrived or the input gives no more.
    std::size_t fill(unsigned char* buffer, std::size_t size)
    {
        std::size_t total = 0;
        while (total < size)
        {
            // A full 65536-byte buffer takes eight reads of 8192 bytes. Just a count of 0 ends the
            // loop early.
            const std::size_t count = read(buffer + total, size - total);
            if (count == 0)
                break;
            total += count;
        }
        return total;
    }

private:
    std::istream& in_;
    HDDEventObserver* observer_;
    DrivePair drives_;
    int eventId_;
    bool raising_;
};

// The coder's view of the output: one write under the write scope of the target drive;
// returns the bytes that reached the stream.
class LzmaOutStream
{
public:
    LzmaOutStream(std::ostream& out, HDDEventObserver* observer, const DrivePair& drives, int eventId, bool raising)
        : out_(out)
        , observer_(observer)
        , drives_(drives)
        , eventId_(eventId)
        , raising_(raising)
    {
    }

    std::size_t write(const unsigned char* buffer, std::size_t size)
    {
        std::size_t written = 0;
        try
        {
            HDDEventScope scope(observer_, &drives_, HDDEventScope::Side::write);
            // The count comes from how far the position moved. After a failed write tellp gives
            // -1, so the stream's state decides and the result is 0.
            const std::streampos before = out_.tellp();
            out_.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(size));
            const std::streampos after = out_.tellp();
            if (before != std::streampos(-1) && after != std::streampos(-1))
                written = static_cast<std::size_t>(after - before);
            else
                written = out_.good() ? size : 0;
        }
        catch (...)
        {
            if (raising_)
                throw;
            // Callers compare the count with the size they passed, so 0 reaches them as a write
            // error.
            return 0;
        }
        if (written == size && observer_ != nullptr)
            observer_->onWritten(eventId_, written, reinterpret_cast<const char*>(buffer));
        return written;
    }

private:
    std::ostream& out_;
    HDDEventObserver* observer_;
    DrivePair drives_;
    int eventId_;
    bool raising_;
};

// A liblzma coder that is ended on every path.
class LzmaCoder
{
public:
    LzmaCoder() = default;
    // LZMA_STREAM_INIT makes this valid even if no coder was ever set up, for example when its
    // initialisation failed and lzmaCheck threw.
    ~LzmaCoder() { lzma_end(&stream_); }
    LzmaCoder(const LzmaCoder&) = delete;
    LzmaCoder& operator=(const LzmaCoder&) = delete;

    lzma_stream& stream() { return stream_; }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

std::uint64_t readLittleEndian64(const unsigned char* bytes)
{
    std::uint64_t value = 0;
    // Starts at the highest byte: 10 27 followed by six zero bytes becomes 0x27 and then 0x2710,
    // which is 10000.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

void writeLittleEndian64(std::uint64_t value, unsigned char* bytes)
{
    for (int i = 0; i < 8; ++i)
    {
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

bool makeEncoderOptions(lzma_options_lzma& options)
{
    // lzma_lzma_preset returns true on failure, hence the negation.
    return !lzma_lzma_preset(&options, presetLevel);
}

} // namespace

// Covers more codes than sdkCode returns, because lzmaCheck accepts any number. Codes without a
// case, such as 13, give "Unknown".
const char* lzmaErrorName(int code)
{
    switch (code)
    {
    case 1:
        return "SZ_ERROR_DATA";
    case 2:
        return "SZ_ERROR_MEM";
    case 3:
        return "SZ_ERROR_CRC";
    case 4:
        return "SZ_ERROR_UNSUPPORTED";
    case 5:
        return "SZ_ERROR_PARAM";
    case 6:
        return "SZ_ERROR_INPUT_EOF";
    case 7:
        return "SZ_ERROR_OUTPUT_EOF";
    case 8:
        return "SZ_ERROR_READ";
    case 9:
        return "SZ_ERROR_WRITE";
    case 10:
        return "SZ_ERROR_PROGRESS";
    case 11:
        return "SZ_ERROR_FAIL";
    case 12:
        return "SZ_ERROR_THREAD";
    case 16:
        return "SZ_ERROR_ARCHIVE";
    case 17:
        return "SZ_ERROR_NO_ARCHIVE";
    default:
        return "Unknown";
    }
}

void lzmaCheck(int code, const std::string& text)
{
    if (code == 0)
        return;
    // Code 1 with decodeText reads "Failed to decode stream, LZMA CODE: SZ_ERROR_DATA"; without a
    // text the comma is left out too.
    throw std::runtime_error(text + (text.empty() ? "" : ", ") + "LZMA CODE: " + lzmaErrorName(code));
}

void Compression::decompressFile(const std::string& source, const std::string& target)
{
    decompressPart(source, target, 0, 0, true);
}

void Compression::decompressRange(const std::string& source, const std::string& target, std::int64_t offset,
                                  std::int64_t packedSize)
{
    decompressPart(source, target, offset, packedSize, false);
}

// Does the work for both public calls. For a whole file the packed size is measured and offset is
// not used; for a range the caller's size keeps the coder from reading into the data that follows.
void Compression::decompressPart(const std::string& source, const std::string& target, std::int64_t offset,
                                 std::int64_t packedSize, bool wholeFile)
{
    // Must be set before decompress, which copies the id and the drives into its two streams.
    eventId_ = nextEventId();
    drives_ = DrivePair(Utilities::getDriveLetter(source), Utilities::getDriveLetter(target));
    notify(&HDDEventObserver::setEventId, eventId_);
    std::ifstream in(platform::hostPath(source), std::ios::in | std::ios::binary);
    if (!in)
        common::throwFileError(source, errno);
    // Opened after the source, since trunc empties an existing target at once and a source that
    // can't be opened should not cost the old content.
    std::ofstream out(platform::hostPath(target), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out)
        common::throwFileError(target, errno);
    if (wholeFile)
    {
        in.seekg(0, std::ios::end);
        packedSize_ = static_cast<std::int64_t>(in.tellg());
        in.seekg(0, std::ios::beg);
    }
    else
    {
        in.seekg(offset, std::ios::beg);
        packedSize_ = packedSize;
    }
    decompress(in, out);
    // Pushes out buffered bytes so that a late write failure shows up in the check below instead
    // of being lost when the stream closes.
    out.flush();
    if (!out)
        throw Poco::WriteFileException("SZ_ERROR_WRITE", systemErrorCode());
    // Replaces the size from the header, which is -1 when the header doesn't give one, with the
    // number of bytes written.
    unpackedSize_ = static_cast<std::int64_t>(out.tellp());
}

SevenZip::SevenZip(std::uint64_t memoryLimit) : memoryLimit_(memoryLimit)
{
    lzma_options_lzma options;
    const lzma_filter filter{LZMA_FILTER_LZMA1, &options};
    // The filter only points to the options, so they have to be filled before the properties are
    // encoded. compress uses the same preset, which keeps the header's properties in step with its
    // data.
    if (!makeEncoderOptions(options) || lzma_properties_encode(&filter, properties_) != LZMA_OK)
        throw std::runtime_error("failed to create LZMA encoder.");
}

void SevenZip::decompress(std::istream& in, std::ostream& out)
{
    LzmaInStream input(in, getObserver(), drives_, eventId_, true);
    LzmaOutStream output(out, getObserver(), drives_, eventId_, true);
    std::vector<unsigned char> inBuffer(coderBufferSize);
    std::vector<unsigned char> outBuffer(coderBufferSize);

    std::int64_t remaining = packedSize_;
    // For a range of 50 bytes this takes 13 and leaves 37 for the loop. A packed size below 13
    // gives a short header, which is refused.
    const std::size_t headerRead =
        input.fill(inBuffer.data(), static_cast<std::size_t>(std::clamp<std::int64_t>(remaining, 0, headerSize)));
    remaining -= static_cast<std::int64_t>(headerRead);
    if (headerRead < headerSize)
        throwDataError();
    const std::uint64_t size = readLittleEndian64(inBuffer.data() + 5);
    // All bits set means that the size was not recorded; only the end marker in the data then ends
    // the stream.
    const bool known = size != UINT64_MAX;
    unpackedSize_ = static_cast<std::int64_t>(size);

    LzmaCoder coder;
    lzma_stream& stream = coder.stream();
    lzmaCheck(sdkCode(lzma_alone_decoder(&stream, memoryLimit_)), allocateText);
    // The decoder parses the header itself, so the bytes already read are handed over as its first
    // input.
    stream.next_in = inBuffer.data();
    stream.avail_in = headerSize;
    std::uint64_t produced = 0;
    for (;;)
    {
        if (stream.avail_in == 0 && remaining > 0)
        {
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(remaining, coderBufferSize));
            const std::size_t arrived = input.fill(inBuffer.data(), wanted);
            // A short fill means that the input ended before packedSize_ was reached, so no more
            // is asked for.
            remaining = arrived < wanted ? 0 : remaining - static_cast<std::int64_t>(arrived);
            stream.next_in = inBuffer.data();
            stream.avail_in = arrived;
        }
        std::size_t offered = coderBufferSize;
        // Offers no more room than the header's size allows, so produced can't pass size and the
        // subtraction can't wrap. For 70000 bytes the offers are 65536 and then 4464, if the first
        // one is filled.
        if (known && size - produced < offered)
            offered = static_cast<std::size_t>(size - produced);
        stream.next_out = outBuffer.data();
        stream.avail_out = offered;
        const std::size_t inputBefore = stream.avail_in;

        const lzma_ret result = lzma_code(&stream, LZMA_RUN);

        const std::size_t producedNow = offered - stream.avail_out;
        const std::size_t consumedNow = inputBefore - stream.avail_in;
        if (producedNow > 0)
        {
            if (output.write(outBuffer.data(), producedNow) != producedNow)
                throw Poco::WriteFileException("SZ_ERROR_WRITE", systemErrorCode());
            produced += producedNow;
        }
        if (result == LZMA_STREAM_END)
        {
            // An end marker that comes before the promised size means damaged data.
            if (known && produced != size)
                throwDataError();
            return;
        }
        // LZMA_BUF_ERROR only says that no progress was possible; the counters below decide what
        // that means.
        if (result != LZMA_OK && result != LZMA_BUF_ERROR)
            lzmaCheck(sdkCode(result), isHeaderFault(result) ? allocateText : decodeText);
        // With a known size the stream needs no end marker, and input left over is ignored.
        if (known && produced == size)
            return;
        // Nothing went in or came out, so another pass would change nothing. A truncated stream
        // ends up here.
        if (consumedNow == 0 && producedNow == 0)
            break;
    }
    throwDataError();
}

void SevenZip::compress(std::istream& in, std::ostream& out)
{
    LzmaInStream input(in, getObserver(), drives_, eventId_, false);
    LzmaOutStream output(out, getObserver(), drives_, eventId_, false);

    unsigned char header[headerSize];
    std::copy(properties_, properties_ + 5, header);
    // An unpackedSize_ of -1 becomes eight 0xFF bytes, which decompress reads as an unknown size.
    writeLittleEndian64(static_cast<std::uint64_t>(unpackedSize_), header + 5);
    if (output.write(header, headerSize) != headerSize)
        lzmaCheck(SZ_ERROR_WRITE, encodeText);

    lzma_options_lzma options;
    if (!makeEncoderOptions(options))
        lzmaCheck(SZ_ERROR_PARAM, encodeText);
    // liblzma reads the list up to the LZMA_VLI_UNKNOWN entry. The raw encoder adds no header of
    // its own, so the one written above stays the only one.
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    LzmaCoder coder;
    lzma_stream& stream = coder.stream();
    lzmaCheck(sdkCode(lzma_raw_encoder(&stream, filters)), encodeText);

    std::vector<unsigned char> inBuffer(coderBufferSize);
    std::vector<unsigned char> outBuffer(coderBufferSize);
    bool inputEnded = false;
    for (;;)
    {
        if (stream.avail_in == 0 && !inputEnded)
        {
            const std::size_t arrived = input.fill(inBuffer.data(), coderBufferSize);
            // An input of exactly 131072 bytes fills the buffer twice; the third fill brings 0 and
            // marks the end.
            inputEnded = arrived < coderBufferSize;
            stream.next_in = inBuffer.data();
            stream.avail_in = arrived;
        }
        stream.next_out = outBuffer.data();
        stream.avail_out = coderBufferSize;
        // Once the input has ended and the buffer is used up, both stay so, and each later call
        // passes LZMA_FINISH until the encoder has given out its last bytes.
        const lzma_ret result = lzma_code(&stream, inputEnded && stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        const std::size_t producedNow = coderBufferSize - stream.avail_out;
        if (producedNow > 0 && output.write(outBuffer.data(), producedNow) != producedNow)
            lzmaCheck(SZ_ERROR_WRITE, encodeText);
        if (result == LZMA_STREAM_END)
            break;
        lzmaCheck(sdkCode(result), encodeText);
    }
    // The header was written before the data, so a different input length would make its size
    // wrong. An unknown size, being negative, is not checked.
    if (unpackedSize_ >= 0 && stream.total_in != static_cast<std::uint64_t>(unpackedSize_))
        lzmaCheck(SZ_ERROR_PARAM, encodeText);
}

} // namespace Patcher
