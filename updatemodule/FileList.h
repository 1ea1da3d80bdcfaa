// The file list files.cqiv: the target state of a game folder, one line per file (UTF-16LE,
// lines ended by CR, LF or both, at most 2047 characters; an optional prefix of up to 4
// characters, then fields each introduced by "|"):
//   0 path  1 first patch's source MD5  2 file MD5  3 compressed MD5  4 first patch's MD5
//   5 file size  6 compressed size  7 first patch's size  8 flags  9 partition (may be empty)
//   10+4k, 11+4k, 12+4k, 13+4k (k = 0..4): source MD5, MD5, server suffix, size of patch k+2
// Sizes and numbers hold 1 to 10 characters (a size is never negative); MD5 fields are empty
// or 32 hexadecimal digits. A path must stay in the game folder (isSafeRelativePath): a list
// naming one that does not is refused whole, before any of its files is touched. A path that
// is safe but for trailing separators is kept: the run's checker refuses it. A list longer
// than maxListBytes is refused (listNotLoaded) without being read further.
#pragma once

#include "updatemodule/ErrorCode.h"
#include "updatemodule/GameFolder.h"
#include "updatemodule/ModuleText.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace updatemodule {

enum FileFlags : std::uint32_t
{
    flagAlways = 1,
    flagDelete = 2,
    flagRegister = 4,
    flagPackage = 8,
    flagSkipExisting = 16,
    flagUncompressed = 32,
    flagLightClient = 128,
};

// An MD5 as a list gives it: empty or 32 hexadecimal digits, kept in place, since a list of
// many thousand files holds three per file and each wide copy on the heap costs a page fault
// every few files on a first run through them.
class ChecksumText
{
public:
    ChecksumText() = default;
    // text passes isChecksumText; beyond 32 characters it is cut.
    explicit ChecksumText(std::wstring_view text);

    bool empty() const { return size_ == 0; }
    std::wstring wide() const { return std::wstring(digits_.begin(), digits_.begin() + size_); }

private:
    std::array<char, 32> digits_{};
    std::uint8_t size_ = 0;
};

struct Patch
{
    std::wstring suffix;
    std::wstring sourceChecksum;
    std::wstring checksum;
    std::uint64_t size = 0;
};

struct FileDescriptor
{
    std::wstring path;
    ChecksumText sourceChecksum; // the local file the first patch applies to
    ChecksumText checksum;
    ChecksumText zipChecksum;
    std::uint64_t fileSize = 0;
    std::uint64_t zipSize = 0;
    std::uint32_t flags = 0;
    std::uint32_t partition = 0;
    // Keyed by source checksum, without regard to case.
    std::map<std::wstring, Patch, NoCaseLess> patches;

    // Working fields of a run.
    const Patch* selectedPatch = nullptr;
    bool useZqiv = true;
    int retryCount = 0;
};

struct FileList
{
    std::wstring name;
    std::map<std::wstring, FileDescriptor, NoCaseLess> descriptors;
    std::uint64_t totalSize = 0;

    std::size_t count() const { return descriptors.size(); }
};

// Parses one line (without its end). False when the line is invalid; an ignored line (4
// characters or fewer without "|") gives true and an empty path.
bool parse_file_list_line(FileDescriptor& descriptor, const wchar_t* characters, std::size_t count);

// Reads the list from fileName (relative to the folder), a block at a time, until running is
// cleared. A name ending in ".zqiv" is first decoded into the name without it (which is
// replaced). Returns 0, or error::fileNotOpened, diskFull (no room for the decoded list),
// lzmaExtractFailed, listNotLoaded or invalidFilePath; after an error the list is left empty.
int read_file_list(const GameFolder& folder, const std::wstring& fileName, FileList& list,
                   const std::atomic<bool>& running);

// The list read from UTF-16LE bytes (what read_file_list does after opening the file).
int parse_file_list(const std::string& bytes, FileList& list);

// Far above the list of any game (some 300,000 files).
constexpr std::size_t maxListBytes = 128 * 1024 * 1024;

// The same, for bytes that come in pieces of any size (a unit may be split between two).
class FileListParser
{
public:
    // Empties the list.
    explicit FileListParser(FileList& list);
    void feed(const char* bytes, std::size_t count);
    // 0, listNotLoaded or invalidFilePath; after an error the list is left empty.
    int finish();
    // Whether what was fed is no list already (more bytes would change nothing).
    bool failed() const { return result_ != 0; }

private:
    void addUnit(std::uint16_t unit);

    FileList& list_;
    std::vector<std::uint16_t> line_;
    std::wstring text_;
    int result_ = 0;
    int pending_ = -1; // the first byte of a unit split between two pieces
    std::size_t fed_ = 0;
};

// Whether the descriptor has a patch for that source checksum; logText, when given, receives
// "has_pqiv: { " + every source checksum followed by " " + "} " + checksum.
bool has_pqiv(std::wstring* logText, const FileDescriptor& descriptor, const std::wstring& checksum);

} // namespace updatemodule
