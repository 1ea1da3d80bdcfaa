/*
 * Each step is layered: an overload taking names opens its input and hands the descriptor to one
 * that rewinds it, so data is used from its first byte whatever was read before. Output goes to a
 * private file from GameFolder::openPrivate and gets its name through publishPrivate only after
 * the bytes are complete. LZMA files and packages share decodeLzmaStream; a package is then cut
 * into entries by extractPackage, while patches run through an external decoder whose output comes
 * back by callback. Shared between threads are only the two mutexes and the decoder's path.
 */
#include "updatemodule/FileSteps.h"

#include "updatemodule/DecoderProcess.h"
#include "updatemodule/FileMd5.h"
#include "updatemodule/ModuleText.h"

#include "platform/LastError.h"
#include "platform/WriteAll.h"

#include <lzma.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updatemodule {

namespace {

// A stream whose header asks for more memory makes lzma_code fail, so it ends as a "data error".
constexpr std::uint64_t kLzmaMemoryLimit = 512ull * 1024 * 1024;
constexpr std::size_t kLzmaBlock = 16 * 1024;
constexpr std::size_t kPackageBlock = 4096;
// The length and count fields take 8 bytes, so 9 leaves at least one byte of table and
// headerLength - 8 cannot wrap.
constexpr std::uint32_t kMinHeaderLength = 9;
// 4 bytes of length, 8 of size and at least one of name.
constexpr std::uint32_t kMinEntryLength = 13;
// 1500 UTF-16 units; a name of 1501 units takes 3002 bytes and is refused.
constexpr std::uint32_t kMaxNameBytes = 3000;
const wchar_t* const kPackageTemporary = L"_multi_file_lzma_tmp__.tqiv";

// Held for a whole extraction, from clearing the work name to the last entry.
std::mutex packageMutex;
std::mutex programMutex;
// Guarded by programMutex. Without a value until setPatchProgram or the first patch gives it one,
// which then stays until it is set again.
std::optional<std::string> patchProgram;

// Owns one descriptor, or none when negative. Copying is barred because two owners would close the
// same number twice, and the second close could hit a file opened since.
class FileHandle
{
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    ~FileHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Reads up to size bytes; fewer only at the end of the file. -1 on a read failure.
ssize_t readFull(int fd, std::uint8_t* bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        // A signal that interrupts the read before any byte arrived is no failure; the read is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void setText(std::string* errorText, const std::string& text)
{
    if (errorText)
        *errorText = text.substr(0, 200);
}

// Frees the coder's memory on every way out of the decoding. The initial value matters: lzma_end
// needs it when the decoder was never set up.
struct LzmaStream
{
    lzma_stream stream = LZMA_STREAM_INIT;
    ~LzmaStream() { lzma_end(&stream); }
};

// Built by shifts, so neither the host's byte order nor the alignment of bytes matters: 09 00 00
// 00 gives 9.
std::uint32_t littleEndian32(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16
           | std::uint32_t(bytes[3]) << 24;
}

std::uint64_t littleEndian64(const std::uint8_t* bytes)
{
    return std::uint64_t(littleEndian32(bytes)) | std::uint64_t(littleEndian32(bytes + 4)) << 32;
}

// UTF-16LE bytes to wide text, surrogate pairs joined; a lone surrogate stays as it is.
std::wstring utf16leToWide(const std::uint8_t* bytes, std::size_t size)
{
    std::wstring text;
    // Two bytes a unit; an odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < size; i += 2)
    {
        std::uint32_t unit = bytes[i] | (bytes[i + 1] << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size)
        {
            const std::uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. It fits one wchar_t,
                // which has 32 bits on Linux.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        text += static_cast<wchar_t>(unit);
    }
    return text;
}

// One row of the entry table. No offset is kept: the data lie one after another in table order, so
// entries must be consumed in that order and in full.
struct PackageEntry
{
    std::uint64_t size = 0;
    std::wstring name;
};

// Reads the header and the entry table of the decoded package; every length is held against
// the decoded size before anything is allocated from it.
int readPackageTable(int fd, std::uint64_t decodedSize, const std::atomic<bool>& running,
                     std::vector<PackageEntry>& entries)
{
    std::uint8_t head[8];
    const ssize_t got = readFull(fd, head, sizeof head);
    // Under 4 bytes the length itself is missing; with 4 to 7 it is judged first, and only then is
    // the count reported missing.
    if (got < 4)
        return packageHeaderLength;
    const std::uint32_t headerLength = littleEndian32(head);
    if (headerLength < kMinHeaderLength)
        return packageHeaderLength;
    if (got < 8)
        return packageCount;
    // Must come before the table is allocated: a length of 0xFFFFFFF0 would otherwise ask for
    // almost 4 GiB.
    if (headerLength > decodedSize)
        return packageTableShort;
    const std::uint32_t count = littleEndian32(head + 4);
    // headerLength includes the 8 bytes already read. Once the table is read, the descriptor
    // stands at the first entry's data, where copyEntry goes on.
    std::vector<std::uint8_t> table(headerLength - 8);
    if (readFull(fd, table.data(), table.size()) != static_cast<ssize_t>(table.size()))
        return packageTableShort;

    std::size_t offset = 0;
    std::uint64_t dataSize = 0;
    while (offset < table.size())
    {
        if (!running)
            return stepStopped;
        if (table.size() - offset < 4)
            return packageEntryLength;
        const std::uint32_t entryLength = littleEndian32(&table[offset]);
        if (entryLength < kMinEntryLength)
            return packageEntryLength;
        if (table.size() - offset < 12)
            return packageEntrySize;
        // entryLength is at least 13 here, so the subtraction cannot wrap.
        if (entryLength - 12 > kMaxNameBytes)
            return packageEntryName;
        // Only after this test may the name be read, as it ends at entryLength.
        if (table.size() - offset < entryLength)
            return packageTableShort;
        PackageEntry entry;
        entry.size = littleEndian64(&table[offset + 4]);
        entry.name = utf16leToWide(&table[offset + 12], entryLength - 12);
        offset += entryLength;
        // dataSize never exceeds decodedSize - headerLength, so neither side can wrap, however
        // large the size. With a header of 60 in 65 decoded bytes, sizes 3 and 5 fail at the
        // second: 5 > 65 - 60 - 3.
        if (entry.size > decodedSize - headerLength - dataSize)
            return packageDataShort;
        dataSize += entry.size;
        entries.push_back(std::move(entry));
    }
    // The count is only compared, never used to allocate or to loop.
    if (entries.size() != count)
        return packageEntryCount;
    // Every name is checked before the first entry is copied, so one bad name keeps the whole
    // package from being written.
    for (const PackageEntry& entry : entries)
        if (!isSafeRelativePath(entry.name))
            return packageEntryName;
    return stepDone;
}

// The entry is copied into a file of the module's own, hashed on the way, and takes its name
// only when check accepts it; one refused leaves the file at its name as it was.
int copyEntry(const GameFolder& folder, int source, const PackageEntry& entry, const std::atomic<bool>& running,
              const EntryCheck& check, const EntryBound& bound)
{
    // Longer than the list gives it: a wrong entry, skipped without a byte of it written.
    if (bound && entry.size > bound(entry.name))
        return ::lseek(source, static_cast<off_t>(entry.size), SEEK_CUR) < 0 ? int(packageDataShort) : int(stepDone);
    // Returning early, on a stop or a failure, closes this file without giving it a name.
    FileHandle target(folder.openPrivate());
    if (target.get() < 0)
        return packageOutputNotCreated;
    Md5Digest digest;
    std::uint8_t block[kPackageBlock];
    std::uint64_t left = entry.size;
    while (left > 0)
    {
        if (!running)
            return stepStopped;
        // An entry of 5000 bytes is read as 4096 and 904, never into the next entry's data. An
        // empty entry skips the loop and still becomes a file.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof block));
        if (readFull(source, block, want) != static_cast<ssize_t>(want))
            return packageDataShort;
        if (const int failed = platform::writeAll(target.get(), block, want))
            return isNoSpace(failed) ? int(outputNoSpace) : int(packageOutputNotCreated);
        digest.update(block, want);
        left -= want;
    }
    // A refusal is no error of the package. The entry's bytes have been read by now, so source
    // stands at the next entry and the extraction goes on.
    if (check && !check(entry.name, digest.text()))
        return stepDone;
    return folder.publishPrivate(target.get(), entry.name) == 0 ? int(stepDone) : int(packageOutputNotCreated);
}

// The descriptor's file from its start; false when it cannot be rewound.
bool rewound(int fd)
{
    return fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0;
}

int extractPackage(const GameFolder& folder, int decoded, const std::atomic<bool>& running, const EntryCheck& check,
                   const EntryBound& bound)
{
    struct stat info;
    // Decoding left the position at the end. The size taken here is the bound for every length in
    // the table.
    if (!rewound(decoded) || ::fstat(decoded, &info) != 0)
        return packageDecodedNotOpened;
    std::vector<PackageEntry> entries;
    int result = readPackageTable(decoded, static_cast<std::uint64_t>(info.st_size), running, entries);
    // running is tested here too, since an empty or skipped entry never reaches the test inside
    // copyEntry.
    for (std::size_t i = 0; result == stepDone && i < entries.size(); ++i)
        result = running ? copyEntry(folder, decoded, entries[i], running, check, bound) : int(stepStopped);
    return result;
}

} // namespace

bool isNoSpace(int error)
{
    // EDQUOT is the user's or group's quota used up, treated like a full volume.
    return error == ENOSPC || error == EDQUOT;
}

int decodeLzmaStream(int input, int output, const std::atomic<bool>& running, std::string* errorText,
                     const DecodedBlock& decoded, std::uint64_t most)
{
    // Never more than most, so most - written below cannot wrap.
    std::uint64_t written = 0;
    LzmaStream coder;
    if (lzma_alone_decoder(&coder.stream, kLzmaMemoryLimit) != LZMA_OK)
    {
        setText(errorText, "Failed to allocate memory for LZMA decoder");
        return lzmaFailed;
    }
    std::vector<std::uint8_t> in(kLzmaBlock);
    std::vector<std::uint8_t> out(kLzmaBlock);
    lzma_action action = LZMA_RUN;
    for (;;)
    {
        // A stop returns the same code as bad data; only the text tells them apart.
        if (!running)
        {
            setText(errorText, "stopped");
            return lzmaFailed;
        }
        // Input is refilled only when the coder has used it all. After the end of the file the
        // action stays LZMA_FINISH and nothing more is read.
        if (coder.stream.avail_in == 0 && action == LZMA_RUN)
        {
            const ssize_t n = readFull(input, in.data(), in.size());
            if (n < 0)
            {
                setText(errorText, "read error");
                return lzmaFailed;
            }
            coder.stream.next_in = in.data();
            coder.stream.avail_in = static_cast<std::size_t>(n);
            if (n == 0)
                action = LZMA_FINISH;
        }
        coder.stream.next_out = out.data();
        coder.stream.avail_out = out.size();
        const lzma_ret result = lzma_code(&coder.stream, action);
        // The output is dealt with before result is judged, because the call that reports the end
        // of the stream may also deliver its last bytes.
        const std::size_t produced = out.size() - coder.stream.avail_out;
        // A block that would pass the bound is dropped whole. With most 199,999 and 200,000 bytes
        // to come, twelve full blocks make 196,608; the last 3,392 exceed the 3,391 left, so none
        // of them is written.
        if (produced > most - written)
        {
            setText(errorText, "longer than listed");
            return outputTooLong;
        }
        written += produced;
        if (const int failed = produced > 0 ? platform::writeAll(output, out.data(), produced) : 0)
        {
            setText(errorText, isNoSpace(failed) ? "no space" : "write error");
            // Set after the text is made, which could itself change errno.
            errno = failed;
            return isNoSpace(failed) ? int(outputNoSpace) : int(lzmaFailed);
        }
        if (produced > 0 && decoded)
            decoded(out.data(), produced);
        // Whatever input follows the end of the stream is not looked at.
        if (result == LZMA_STREAM_END)
            return stepDone;
        if (result != LZMA_OK)
        {
            // liblzma gives LZMA_BUF_ERROR when repeated calls make no progress, which is how a
            // truncated stream leaves this loop.
            setText(errorText, result == LZMA_BUF_ERROR ? "data short" : "data error");
            return lzmaFailed;
        }
    }
}

int runDecodeLZMA_W(const GameFolder& folder, const std::wstring& input, const std::wstring& output,
                    std::string* errorText, const std::atomic<bool>& running, const DecodedBlock& decoded)
{
    FileHandle in(folder.openRead(input));
    if (in.get() < 0)
        return lzmaInputNotOpened;
    return runDecodeLZMA_W(folder, in.get(), output, errorText, running, decoded);
}

int runDecodeLZMA_W(const GameFolder& folder, int input, const std::wstring& output, std::string* errorText,
                    const std::atomic<bool>& running, const DecodedBlock& decoded)
{
    if (!rewound(input))
        return lzmaInputNotOpened;
    // Asked before decoding, so a name that cannot be written costs no work.
    if (folder.mayWrite(output) != 0)
        return lzmaOutputNotOpened;
    FileHandle out(folder.openPrivate());
    if (out.get() < 0)
        return lzmaOutputNotOpened;
    int result = runDecodeLZMA_W(input, out.get(), errorText, running, decoded);
    // The name is taken only after a complete decode; otherwise the file at output stays as it
    // was.
    if (result == stepDone && folder.publishPrivate(out.get(), output) != 0)
        result = lzmaOutputNotOpened;
    return result;
}

int runDecodeLZMA_W(int input, int output, std::string* errorText, const std::atomic<bool>& running,
                    const DecodedBlock& decoded, std::uint64_t most)
{
    if (!rewound(input))
        return lzmaInputNotOpened;
    if (output < 0)
        return lzmaOutputNotOpened;
    std::string reason;
    const int result = decodeLzmaStream(input, output, running, &reason, decoded, most);
    if (result != stepDone)
        setText(errorText, reason);
    else
        setText(errorText, "SE " + std::to_string(platform::getLastError()));
    return result;
}

int run_multi_decode_lzma_w(const GameFolder& folder, const std::atomic<bool>& running, const std::wstring& package)
{
    if (package.empty())
        return packageNoName;
    // The folder's stored error tells a path that is no folder from one that could not be opened.
    if (!folder.isOpen())
        return folder.error() == ENOTDIR ? packageFolderNotFolder : packageNoFolder;
    FileHandle input(folder.openRead(package));
    if (input.get() < 0)
        return lzmaInputNotOpened;
    // packageMutex is not taken in this overload: the one called locks it, and a std::mutex locked
    // twice by one thread would deadlock.
    return run_multi_decode_lzma_w(folder, running, input.get());
}

int run_multi_decode_lzma_w(const GameFolder& folder, const std::atomic<bool>& running, int package,
                            const EntryCheck& check, std::uint64_t most, const EntryBound& bound)
{
    std::lock_guard<std::mutex> lock(packageMutex);
    if (!folder.isOpen())
        return folder.error() == ENOTDIR ? packageFolderNotFolder : packageNoFolder;
    // What an older run left under the package's work name goes; the decoded package itself
    // is held in a file of the module's own, which no one else can change before it is read.
    folder.removeFile(kPackageTemporary);
    // The removal's own result is ignored; what counts is whether a file is still there.
    if (folder.isFile(kPackageTemporary))
        return packageTempNotRemoved;
    FileHandle decoded(folder.openPrivate());
    if (decoded.get() < 0)
        return lzmaOutputNotOpened;
    if (!rewound(package))
        return lzmaInputNotOpened;
    std::string reason;
    // The package is decoded completely before its table is read, because the table's lengths are
    // held against the full decoded size.
    int result = decodeLzmaStream(package, decoded.get(), running, &reason, nullptr, most);
    if (result == stepDone)
        result = extractPackage(folder, decoded.get(), running, check, bound);
    return result;
}

void setPatchProgram(const std::string& program)
{
    // Called before the first patch, this also keeps the environment from being read.
    std::lock_guard<std::mutex> lock(programMutex);
    patchProgram = program;
}

namespace {

std::string currentPatchProgram()
{
    std::lock_guard<std::mutex> lock(programMutex);
    if (!patchProgram)
    {
        const char* setting = std::getenv("ZELVO_QIV_DECODER_PROGRAM");
        // An unset, empty or relative setting falls back to the system's xdelta3.
        patchProgram = setting && *setting == '/' ? std::string(setting) : std::string("/usr/bin/xdelta3");
    }
    // Returned as a copy, so a later setPatchProgram does not disturb a run already using it.
    return *patchProgram;
}

// The decoder's exit code is returned through the same int unchanged, so these values can also
// come from the decoder itself.
constexpr int kNotStarted = 3;
constexpr int kPatchNotOpened = 1;
constexpr int kSourceOrOutputFailed = 2;

} // namespace

int runPatchDecodeW(const GameFolder& folder, const std::wstring& output, const std::wstring& patch,
                    const std::wstring& source, const std::atomic<bool>& running)
{
    if (output.empty() || patch.empty() || source.empty())
        return kPatchNotOpened;
    FileHandle patchFile(folder.openRead(patch));
    if (patchFile.get() < 0)
        return kPatchNotOpened;
    return runPatchDecodeW(folder, output, patchFile.get(), source, running);
}

int runPatchDecodeW(const GameFolder& folder, const std::wstring& output, int patch, const std::wstring& source,
                    const std::atomic<bool>& running)
{
    if (output.empty() || source.empty() || !rewound(patch))
        return kPatchNotOpened;
    if (folder.mayWrite(output) != 0)
        return kSourceOrOutputFailed;
    FileHandle outputFile(folder.openPrivate());
    if (outputFile.get() < 0)
        return kSourceOrOutputFailed;
    int result = runPatchDecodeW(folder, outputFile.get(), patch, source, running);
    // As with LZMA, only a decoder that ended with 0 gets its output named.
    if (result == 0 && folder.publishPrivate(outputFile.get(), output) != 0)
        result = kSourceOrOutputFailed;
    return result;
}

int runPatchDecodeW(const GameFolder& folder, int output, int patch, const std::wstring& source,
                    const std::atomic<bool>& running, const DecodedBlock& decoded, std::uint64_t most)
{
    if (source.empty() || !rewound(patch))
        return kPatchNotOpened;
    FileHandle sourceFile(folder.openRead(source));
    if (sourceFile.get() < 0 || output < 0)
        return kSourceOrOutputFailed;
    std::uint64_t written = 0;
    // These two keep the reason for a refused block, since the run itself reports only that it
    // broke.
    bool tooLong = false;
    bool noSpace = false;
    const DecoderOutput write = [&](const std::uint8_t* bytes, std::size_t count) {
        // With most 100,000 and blocks of 65,536 bytes, the first leaves 34,464, so the second is
        // refused whole.
        if (count > most - written)
        {
            tooLong = true;
            return false;
        }
        written += count;
        if (const int failed = platform::writeAll(output, bytes, count))
        {
            noSpace = isNoSpace(failed);
            return false;
        }
        // Called after the write, so a digest kept by the caller covers only bytes that reached
        // the file.
        if (decoded)
            decoded(bytes, count);
        return true;
    };
    const DecoderRun run =
        runDecoder(currentPatchProgram(), patch, sourceFile.get(), decoderIdentity(folder), write, running);
    switch (run.end)
    {
    case DecoderRun::exited:
        // Only 0 means success; the callers pass any other code on.
        return run.code;
    case DecoderRun::stopped:
        return stepStopped;
    case DecoderRun::broken:
        // A break that neither flag explains counts as a failure of the source or output.
        return tooLong ? int(outputTooLong) : noSpace ? int(outputNoSpace) : kSourceOrOutputFailed;
    case DecoderRun::notStarted:
        break;
    }
    // The run carries its error as a value; it is put into errno, where callers look for the cause
    // of kNotStarted.
    errno = run.error;
    return kNotStarted;
}

} // namespace updatemodule
