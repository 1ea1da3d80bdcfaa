/*
 * Writes and checks the small record that lets a broken download go on where it stopped. Writing
 * builds the bytes in memory and puts them into a new file. Reading takes the same layout apart
 * and compares it with what the caller now expects, and any mismatch gives 0, a start from the
 * beginning. The length to resume from is not in the record: it is the target's size at the time
 * of reading.
 */
#include "updatemodule/DownloadRecord.h"

#include "common/TextConversion.h"

#include <unistd.h>

namespace updatemodule {

namespace {

const char kRecordTag[] = "qivDownloaderInfo";
// The tag has 17 characters, so 11 zero bytes follow it. The size then fills bytes 28 to 35, which
// makes the header 36 bytes.
constexpr std::size_t kRecordTagSize = 28;
constexpr std::size_t kHeaderSize = 36;
constexpr std::size_t kMaxHashCharacters = 32;

std::string hashValue(const std::string& hashText)
{
    const std::string prefix = "?hash=";
    return hashText.compare(0, prefix.size(), prefix) == 0 ? hashText.substr(prefix.size()) : hashText;
}

} // namespace

std::wstring recordName(const std::wstring& target)
{
    return target + L".downloading";
}

std::string download_info_bytes(std::uint64_t expectedSize, const std::string& hashText)
{
    std::string bytes(kRecordTag);
    bytes.resize(kRecordTagSize, '\0');
    // Shifting gives the lowest byte first whatever the machine's own order: 258 is stored as 02
    // 01 and six zero bytes.
    for (int i = 0; i < 8; ++i)
        bytes += static_cast<char>((expectedSize >> (8 * i)) & 0xFF);
    for (char16_t unit : common::toUtf16(hashValue(hashText)))
    {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

bool write_download_info(const GameFolder& folder, const std::wstring& target, std::uint64_t expectedSize,
                         const std::string& hashText)
{
    const std::wstring name = recordName(target);
    const int fd = folder.replaceWithNew(name);
    if (fd < 0)
        return false;
    const std::string bytes = download_info_bytes(expectedSize, hashText);
    // A short write counts as a failure too, since the record would lack its end.
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return written;
}

std::uint64_t read_download_info(const GameFolder& folder, const std::wstring& target, std::uint64_t expectedSize,
                                 const std::string& hashText)
{
    const int fd = folder.openRead(recordName(target));
    if (fd < 0)
        return 0;
    char bytes[kHeaderSize + 2 * kMaxHashCharacters];
    ssize_t got = 0;
    ssize_t n;
    // One read may give less than asked for, so it goes on until the 100 bytes (36 + 2 * 32) are
    // full, the file ends or a read fails.
    while (got < static_cast<ssize_t>(sizeof bytes) && (n = ::read(fd, bytes + got, sizeof bytes - got)) > 0)
        got += n;
    ::close(fd);
    if (got < static_cast<ssize_t>(kHeaderSize) || std::string(bytes, sizeof kRecordTag - 1) != kRecordTag)
        return 0;
    std::uint64_t stored = 0;
    // Starts at the highest byte, the reverse of the writing order, so each shift makes room for
    // the next lower one.
    for (int i = 7; i >= 0; --i)
        stored = stored << 8 | static_cast<unsigned char>(bytes[kRecordTagSize + i]);
    if (stored != expectedSize)
        return 0;
    std::u16string storedUnits;
    for (ssize_t i = kHeaderSize; i + 1 < got; i += 2)
        storedUnits +=
            static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
    const std::string storedHash = common::toUtf8(storedUnits);
    // The record holds the hash without "?hash=", while hashText may still have it, so the stored
    // text is searched for and not compared as a whole.
    if (hashText.find(storedHash) == std::string::npos)
        return 0;
    return folder.fileSize(target);
}

} // namespace updatemodule
