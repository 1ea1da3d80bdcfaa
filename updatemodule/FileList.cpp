/*
 * Turns a file list, UTF-16LE text with one file per line and fields split by "|", into
 * descriptors and their total size. Bytes go through FileListParser, which joins them to units and
 * units to lines; addLine then parses a line, filters it and stores the result. The first error
 * sticks and stops the parsing, and finish must be called to add the last line and get the result.
 * A compressed list is decoded on a second thread, which hands its blocks to the parser through a
 * queue.
 */
#include "updatemodule/FileList.h"

#include "updatemodule/FileSteps.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace updatemodule {

namespace {

// Ten fields for the file and its first patch, then five further patches of four fields each: 10 +
// 5 * 4.
constexpr std::size_t kFieldCount = 30;
constexpr std::size_t kPrefixSearch = 5;
constexpr std::size_t kMaxLine = 2047;
constexpr std::size_t kNumberDigits = 10;
constexpr std::size_t kExtraPatches = 5;
constexpr std::size_t kReadBlock = 65536;

enum class Number
{
    required,
    optional
};

std::wstring_view trimmed(std::wstring_view text)
{
    const auto blank = [](wchar_t c) {
        return c == 0 || c == L'\n' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A number field: trimmed, 1 to 10 characters, decimal with an optional "-".
bool numberField(std::wstring_view raw, Number kind, bool isSize, std::int64_t& value)
{
    const std::wstring_view text = trimmed(raw);
    if (text.empty())
    {
        // An empty field reads as 0, and whether that is accepted depends on the kind: the
        // partition may be left out, the file size may not.
        value = 0;
        return kind == Number::optional;
    }
    // The sign counts as a character: 4294967295 fits in ten, -2147483648 needs eleven and is
    // refused.
    if (text.size() > kNumberDigits)
        return false;
    const std::optional<std::int64_t> parsed = parseDecimal(text);
    if (!parsed || (isSize && *parsed < 0))
        return false;
    value = *parsed;
    return true;
}

void addPatch(FileDescriptor& descriptor, std::wstring_view suffix, std::wstring_view source,
              std::wstring_view checksum, std::int64_t size)
{
    // A patch that lacks a part or has size 0 is left out without an error, so a file without
    // patches is still a good line.
    if (suffix.empty() || source.empty() || checksum.empty() || size == 0)
        return;
    Patch patch{std::wstring(suffix), std::wstring(source), std::wstring(checksum), static_cast<std::uint64_t>(size)};
    std::wstring key = patch.sourceChecksum;
    descriptor.patches.emplace(std::move(key), std::move(patch));
}

bool isFieldSeparator(wchar_t c)
{
    return c == L'|' || c == L'\r' || c == L'\n';
}

// The UTF-16 units of a line as wide text, surrogate pairs joined (into text, whose storage
// serves every line of a list).
void joinSurrogates(const std::vector<std::uint16_t>& units, std::wstring& text)
{
    text.clear();
    for (std::size_t i = 0; i < units.size(); ++i)
    {
        std::uint32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00
            && units[i + 1] <= 0xDFFF)
        {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A
            // half without its partner is passed on as it is.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        }
        text += static_cast<wchar_t>(unit);
    }
}

bool isOwnFile(const std::wstring& path)
{
    // Never destroyed: a run still going at the host's exit reads them after the statics have gone.
    static const std::wstring& list = *new std::wstring(L"files.cqiv");
    static const std::wstring& cache = *new std::wstring(L"updater.cache.data");
    return equalNoCase(path, list) || equalNoCase(path, cache);
}

// A path that names a folder ("Data\") stays in the list: the checker refuses it and says so.
std::wstring_view withoutTrailingSeparators(std::wstring_view path)
{
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        path.remove_suffix(1);
    return path;
}

// Returns 0 for lines that are skipped as well as for those that are added. The caller's line
// buffer is used again for the next line, so the descriptor must own its texts.
int addLine(const std::vector<std::uint16_t>& units, std::wstring& line, FileList& list)
{
    // A line ending in "\r\n" is closed twice, and the second time there is nothing in it.
    if (units.empty())
        return 0;
    joinSurrogates(units, line);
    FileDescriptor descriptor;
    if (!parse_file_list_line(descriptor, line.data(), line.size()))
        return error::listNotLoaded;
    // The list's own files are left out, as are short lines without fields, which the parser
    // accepts with an empty path.
    if (descriptor.path.empty() || isOwnFile(descriptor.path))
        return 0;
    if (!isSafeRelativePath(withoutTrailingSeparators(descriptor.path)))
        return error::invalidFilePath;
    // Read before the descriptor is moved into the list.
    const std::uint64_t size = descriptor.fileSize;
    const std::size_t before = list.descriptors.size();
    // A list in order adds each file at the end without a search; the first of equal names stays.
    list.descriptors.emplace_hint(list.descriptors.end(), descriptor.path, std::move(descriptor));
    // emplace_hint does not tell whether it inserted, so the count does. A repeated name must not
    // add its size a second time.
    if (list.descriptors.size() != before)
        list.totalSize += size;
    return 0;
}

// Parses the list file a block at a time, as far as the parser takes it: only a line is held
// besides the list, and a file that is no list is not read on.
int readListFile(const GameFolder& folder, const std::wstring& name, FileList& list, const std::atomic<bool>& running)
{
    const platform::Descriptor file(folder.openRead(name));
    if (file.get() < 0)
        return error::fileNotOpened;
    FileListParser parser(list);
    std::vector<char> block(kReadBlock);
    while (running && !parser.failed())
    {
        const ssize_t n = ::read(file.get(), block.data(), block.size());
        // A signal that interrupts the read is no error, and the loop tests running again before
        // the next try.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            parser.finish();
            return error::fileNotOpened;
        }
        if (n == 0)
            break;
        parser.feed(block.data(), static_cast<std::size_t>(n));
    }
    return parser.finish();
}

} // namespace

// Keeps at most 32 characters, so the length fits its one byte. Narrowing to char suits the fields
// here because the line parser has tested them with isChecksumText first.
ChecksumText::ChecksumText(std::wstring_view text)
    : size_(static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), 32)))
{
    for (std::size_t i = 0; i < size_; ++i)
        digits_[i] = static_cast<char>(text[i]);
}

// Splits the line into views first, checks them, and fills the descriptor after that. True does
// not mean that there is a file: a line too short to hold fields gives true and an empty
// descriptor.
bool parse_file_list_line(FileDescriptor& descriptor, const wchar_t* characters, std::size_t count)
{
    descriptor = FileDescriptor();
    std::size_t position = 0;
    // Up to four characters may stand before the first "|", and they are ignored; a byte order
    // mark at the start of the list passes this way. Without a "|" there, "abcd" counts as a blank
    // line and "abcde" as an error.
    while (position < count && position < kPrefixSearch && characters[position] != L'|')
        ++position;
    if (position >= kPrefixSearch || position >= count)
        return count <= 4;

    // Views into the caller's line. Fields that the line does not have stay empty, so the checks
    // below need no count of fields.
    std::array<std::wstring_view, kFieldCount> fields{};
    // Starts each round on a "|" and ends it on the next separator: "|a|b" gives a and b. A line
    // break ends the last field and the loop, and fields after the thirtieth are not read.
    for (std::size_t field = 0; field < kFieldCount && position < count && characters[position] == L'|'; ++field)
    {
        std::size_t end = position + 1;
        while (end < count && !isFieldSeparator(characters[end]))
            ++end;
        fields[field] = std::wstring_view(characters + position + 1, end - position - 1);
        position = end;
    }

    if (fields[0].empty())
        return false;
    for (std::size_t field : {1, 2, 3, 4})
        if (!isChecksumText(fields[field]))
            return false;
    std::int64_t fileSize = 0, zipSize = 0, patchSize = 0, flags = 0, partition = 0;
    if (!numberField(fields[5], Number::required, true, fileSize)
        || !numberField(fields[6], Number::required, true, zipSize)
        || !numberField(fields[7], Number::required, true, patchSize)
        || !numberField(fields[8], Number::required, false, flags)
        || !numberField(fields[9], Number::optional, false, partition))
        return false;

    descriptor.path.assign(fields[0]);
    descriptor.sourceChecksum = ChecksumText(fields[1]);
    descriptor.checksum = ChecksumText(fields[2]);
    descriptor.zipChecksum = ChecksumText(fields[3]);
    descriptor.fileSize = static_cast<std::uint64_t>(fileSize);
    descriptor.zipSize = static_cast<std::uint64_t>(zipSize);
    // Flags may be negative in the text and wrap to 32 bits: -1 becomes 4294967295.
    descriptor.flags = static_cast<std::uint32_t>(flags);
    descriptor.partition = static_cast<std::uint32_t>(partition);
    // The first patch has no suffix field. It starts from the file's own source checksum, and
    // field 4 is its checksum.
    addPatch(descriptor, L".pqiv", fields[1], fields[4], patchSize);
    for (std::size_t k = 0; k < kExtraPatches; ++k)
    {
        // The groups start at fields 10, 14, 18, 22 and 26, so the last size is field 29, the end
        // of the array.
        const std::size_t base = 10 + 4 * k;
        std::int64_t size = 0;
        if (!isChecksumText(fields[base]) || !isChecksumText(fields[base + 1])
            || !numberField(fields[base + 3], Number::optional, true, size))
        {
            // The descriptor is partly filled by now, so it is emptied to leave nothing of a
            // refused line.
            descriptor = FileDescriptor();
            return false;
        }
        addPatch(descriptor, fields[base + 2], fields[base], fields[base + 1], size);
    }
    return true;
}

// Empties the list at once and fills it while parsing, so the list must outlive the parser.
FileListParser::FileListParser(FileList& list) : list_(list)
{
    list_.descriptors.clear();
    list_.totalSize = 0;
    // One more than the limit, because the unit that makes a line too long is stored before the
    // length is tested.
    line_.reserve(kMaxLine + 1);
    text_.reserve(kMaxLine + 1);
}

void FileListParser::addUnit(std::uint16_t unit)
{
    if (unit == L'\r' || unit == L'\n')
    {
        result_ = addLine(line_, text_, list_);
        line_.clear();
        return;
    }
    line_.push_back(unit);
    if (line_.size() > kMaxLine)
        result_ = error::listNotLoaded;
}

// Blocks may be cut anywhere, even inside a unit or a line, as both remainders are kept for the
// next call. After an error further blocks are ignored.
void FileListParser::feed(const char* bytes, std::size_t count)
{
    fed_ += count;
    if (fed_ > maxListBytes && result_ == 0)
        result_ = error::listNotLoaded;
    const auto byte = [bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t i = 0;
    // Joins the byte left from the last block with the first of this one: 0x41 kept and 0x00 now
    // give the unit 0x0041.
    if (pending_ >= 0 && count > 0 && result_ == 0)
    {
        addUnit(static_cast<std::uint16_t>(pending_ | byte(0) << 8));
        pending_ = -1;
        i = 1;
    }
    for (; i + 1 < count && result_ == 0; i += 2)
        addUnit(static_cast<std::uint16_t>(byte(i) | byte(i + 1) << 8));
    // True just when one byte is left over; an empty block, or one used up by the pending byte,
    // does not come here.
    if (i + 1 == count)
        pending_ = byte(i);
}

int FileListParser::finish()
{
    // A last odd byte is no unit and is left out.
    if (result_ == 0)
        result_ = addLine(line_, text_, list_);
    // A list without a single file is refused, so success means at least one descriptor.
    if (result_ == 0 && list_.descriptors.empty())
        result_ = error::listNotLoaded;
    if (result_ != 0)
    {
        list_.descriptors.clear();
        list_.totalSize = 0;
    }
    return result_;
}

int parse_file_list(const std::string& bytes, FileList& list)
{
    FileListParser parser(list);
    parser.feed(bytes.data(), bytes.size());
    return parser.finish();
}

namespace {

// Decoded blocks handed from the decoding thread to the parsing one.
class BlockQueue
{
public:
    // Copies the block, so the caller may use its buffer again. The queue has no limit and push
    // does not wait for the parser.
    void push(const std::uint8_t* bytes, std::size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.emplace_back(reinterpret_cast<const char*>(bytes), count);
        ready_.notify_one();
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_one();
    }
    // False once the queue is closed and empty.
    bool pop(std::string& block)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested under the lock, so a block pushed or a close made before the
        // wait is not missed. Blocks still queued at the close are handed out first.
        ready_.wait(lock, [this] { return closed_ || !blocks_.empty(); });
        if (blocks_.empty())
            return false;
        block = std::move(blocks_.front());
        blocks_.pop_front();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> blocks_;
    bool closed_ = false;
};

// Decodes the compressed list into plain and parses it as it comes: the two take about as
// long as each other, and a list of many thousand files takes tens of milliseconds of each.
// The run's error for a list that did not decode: a full volume is no bad list, and the run
// says so as it does for any file.
int listDecodeFailure(int step)
{
    if (step != outputNoSpace)
        return error::lzmaExtractFailed;
    // errno belongs to a thread, and the decoder may have run on another one, so it is set here
    // for the caller.
    errno = ENOSPC;
    return error::diskFull;
}

// The decoder writes the plain file and queues the same bytes, while this thread parses them. Its
// result is read after the join, which makes the write to decoded visible here.
int decodeAndParse(const GameFolder& folder, const std::wstring& compressed, const std::wstring& plain, FileList& list,
                   const std::atomic<bool>& running)
{
    BlockQueue blocks;
    int decoded = lzmaFailed;
    std::thread decoder;
    try
    {
        decoder = std::thread([&] {
            // An exception that left the thread's function would end the whole program, so it
            // becomes a failed decode.
            try
            {
                decoded = runDecodeLZMA_W(
                    folder, compressed, plain, nullptr, running,
                    [&blocks](const std::uint8_t* bytes, std::size_t count) { blocks.push(bytes, count); });
            }
            catch (...)
            {
                decoded = lzmaFailed;
            }
            // Reached after success and failure alike; without it the parsing loop would wait
            // forever.
            blocks.close();
        });
    }
    catch (const std::system_error&)
    {
        // No thread could be started, so the steps run one after the other: decode to the plain
        // file, then read that file.
        const int alone = runDecodeLZMA_W(folder, compressed, plain, nullptr, running);
        if (alone != stepDone)
            return listDecodeFailure(alone);
        return readListFile(folder, plain, list, running);
    }
    // Destroying a thread that was not joined ends the program. If parsing throws, this waits for
    // the decoder before the queue and the result it uses are gone.
    struct Join
    {
        std::thread& thread;
        ~Join()
        {
            if (thread.joinable())
                thread.join();
        }
    } join{decoder};
    FileListParser parser(list);
    std::string block;
    // Goes on after the parser has refused the list, so the queue is emptied while the decoder
    // finishes.
    while (blocks.pop(block))
        parser.feed(block.data(), block.size());
    decoder.join();
    // A failed decode counts before any parse error, and as finish is not called the list is
    // emptied here.
    if (decoded != stepDone)
    {
        list.descriptors.clear();
        list.totalSize = 0;
        return listDecodeFailure(decoded);
    }
    return parser.finish();
}

} // namespace

int read_file_list(const GameFolder& folder, const std::wstring& fileName, FileList& list,
                   const std::atomic<bool>& running)
{
    list.name = fileName;
    list.descriptors.clear();
    list.totalSize = 0;
    const std::wstring compressed = L".zqiv";
    // Needs a name longer than the suffix, so the plain name is not empty: "files.cqiv.zqiv" gives
    // "files.cqiv".
    if (fileName.size() > compressed.size()
        && fileName.compare(fileName.size() - compressed.size(), compressed.size(), compressed) == 0)
    {
        const std::wstring plain = fileName.substr(0, fileName.size() - compressed.size());
        folder.removeFile(plain);
        return decodeAndParse(folder, fileName, plain, list, running);
    }
    return readListFile(folder, fileName, list, running);
}

// Patches are keyed by the checksum of the file they start from, so this tells whether one fits a
// file with the given checksum. The log text, when asked for, lists the keys before the checksum:
// "has_pqiv: { A B } C".
bool has_pqiv(std::wstring* logText, const FileDescriptor& descriptor, const std::wstring& checksum)
{
    if (logText)
    {
        *logText = L"has_pqiv: { ";
        for (const auto& patch : descriptor.patches)
            *logText += patch.first + L" ";
        *logText += L"} " + checksum;
    }
    return descriptor.patches.count(checksum) != 0;
}

} // namespace updatemodule
