/*
 * Finds the four-part version number of a program or library by parsing the file's bytes itself,
 * from an ELF note or a PE version resource. Both getFileVersion overloads wrap their file in a
 * FileReader and pass it to versionOf, which turns an open error into a Windows code and otherwise
 * lets readVersion choose a parser by the leading bytes. FileReader copies ranges of the file into
 * strings and Bytes decodes integers from them. A parser gives up either by returning false or
 * through the Poco::DataFormatException that Bytes throws, and versionOf treats both as "no
 * version". The caller's array is written last, once all four numbers have passed.
 */
#include "platform/FileVersion.h"

#include "platform/LastError.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

// The sizes compared with these 1 MiB limits come from the file itself, so without them a damaged
// header in a big file could demand a huge buffer. An oversized note section is skipped; an
// oversized version resource ends the lookup.
constexpr std::size_t maxNoteSection = 1 << 20;
constexpr std::size_t maxVersionResource = 1 << 20;
constexpr std::uint32_t fixedFileInfoSignature = 0xFEEF04BDu;

// Bounds-checked reads of a file's bytes at given offsets; every read past the end fails.
// Only a regular file is read: a FIFO, device or socket is as a file that is not there.
class FileReader
{
public:
    // Opened without blocking: a FIFO's open would wait for a writer.
    explicit FileReader(const std::string& path)
        : _owned(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))
        , _fd(_owned)
    {
        // errno is saved at once, before another system call can overwrite it.
        if (_fd < 0)
            _error = errno;
        else
            judge();
    }
    // Borrows the descriptor.
    explicit FileReader(int descriptor) : _fd(descriptor)
    {
        if (_fd < 0)
            _error = EBADF;
        else
            judge();
    }
    ~FileReader()
    {
        // A borrowed descriptor leaves _owned at -1, so it stays open for its caller.
        if (_owned >= 0)
            ::close(_owned);
    }
    // A copy would close the same descriptor a second time.
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    int error() const { return _error; }

    // Succeeds only with exactly size bytes. On failure the string may already be resized and
    // partly filled, so callers must not use it.
    bool read(std::uint64_t offset, std::size_t size, std::string& bytes) const
    {
        // Compared by subtraction so that a huge offset plus size cannot wrap around: in a
        // 100-byte file, offset 90 and size 20 fail because 20 > 100 - 90.
        if (offset > _size || size > _size - offset)
            return false;
        bytes.resize(size);
        std::size_t done = 0;
        while (done < size)
        {
            // pread leaves the descriptor's own position alone, which matters for a borrowed one.
            // It may deliver less than asked, hence the loop.
            const ssize_t count = ::pread(_fd, &bytes[done], size - done, static_cast<off_t>(offset + done));
            // A count of 0 means the file has shrunk since judge() took its size; continuing would
            // loop forever.
            if (count <= 0)
            {
                if (count < 0 && errno == EINTR)
                    continue;
                return false;
            }
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

private:
    // Looks at the open descriptor rather than the path, so the file judged is the file read.
    // Whenever an error is set, _size stays 0.
    void judge()
    {
        struct stat info;
        if (::fstat(_fd, &info) != 0)
            _error = errno;
        else if (S_ISDIR(info.st_mode))
            _error = EISDIR;
        else if (!S_ISREG(info.st_mode))
            _error = ENOENT;
        else
            _size = static_cast<std::uint64_t>(info.st_size);
    }

    // Declared before _fd because members are initialised in this order and the path constructor
    // copies _owned into _fd.
    int _owned = -1;
    int _fd;
    int _error = 0;
    std::uint64_t _size = 0;
};

// Little- or big-endian integers from a byte string, bounds-checked.
class Bytes
{
public:
    Bytes(const std::string& bytes, bool bigEndian) : _bytes(bytes), _bigEndian(bigEndian) {}

    // An empty range that starts exactly at the end counts as present.
    bool has(std::uint64_t offset, std::uint64_t size) const
    {
        return offset <= _bytes.size() && size <= _bytes.size() - offset;
    }
    // Throws rather than returning false, so a caller that wants to handle short data itself must
    // ask has() first.
    std::uint64_t number(std::uint64_t offset, int size) const
    {
        if (!has(offset, static_cast<std::uint64_t>(size)))
            throw Poco::DataFormatException("truncated");
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i)
        {
            // Bytes are taken from the most significant down. For little-endian 34 12 with size 2,
            // index 1 comes first, then index 0, giving 0x1234.
            const int index = _bigEndian ? i : size - 1 - i;
            // Without the unsigned cast a byte of 0x80 or more could be sign-extended and spoil
            // the bits above it.
            value = (value << 8) | static_cast<unsigned char>(_bytes[static_cast<std::size_t>(offset) + index]);
        }
        return value;
    }
    std::uint16_t u16(std::uint64_t offset) const { return static_cast<std::uint16_t>(number(offset, 2)); }
    std::uint32_t u32(std::uint64_t offset) const { return static_cast<std::uint32_t>(number(offset, 4)); }
    std::uint64_t u64(std::uint64_t offset) const { return number(offset, 8); }
    const std::string& raw() const { return _bytes; }

private:
    // A reference, not a copy: the string must outlive this object.
    const std::string& _bytes;
    bool _bigEndian;
};

bool readAt(const FileReader& file, std::uint64_t offset, std::size_t size, std::string& bytes)
{
    return file.read(offset, size, bytes);
}

// Rounds up to a multiple: 6 becomes 8 for alignment 4, and 8 stays 8. The alignment must not be
// 0.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Our note: owner "Zelvo", type 1, four 32-bit numbers.
bool findVersionNote(const Bytes& notes, std::uint64_t alignment, std::uint32_t numbers[4])
{
    std::uint64_t offset = 0;
    // A note starts with three 32-bit words: name size, description size and type. Each round
    // moves on by at least these 12 bytes, so the walk ends.
    while (notes.has(offset, 12))
    {
        const std::uint64_t nameSize = notes.u32(offset);
        const std::uint64_t descriptionSize = notes.u32(offset + 4);
        const std::uint32_t type = notes.u32(offset + 8);
        const std::uint64_t name = offset + 12;
        // The name is padded to 4 whatever the section's alignment; that alignment applies to the
        // description alone. For our note at offset 0 the name is at 12 and the description at 12
        // + 8 = 20.
        const std::uint64_t description = name + alignUp(nameSize, 4);
        // With a size that runs past the end, the start of the next note is unknown too, so the
        // search stops.
        if (!notes.has(name, nameSize) || !notes.has(description, descriptionSize))
            return false;
        // The name size 6 includes the closing NUL, and the string is built with an explicit
        // length because it would otherwise end before that NUL.
        if (type == 1 && nameSize == 6 && descriptionSize == 16
            && notes.raw().compare(static_cast<std::size_t>(name), 6, std::string("Zelvo\0", 6)) == 0)
        {
            for (int i = 0; i < 4; ++i)
                numbers[i] = notes.u32(description + 4 * static_cast<std::uint64_t>(i));
            return true;
        }
        // Padding missing after the last note does no harm: the offset lands past the end and the
        // loop condition fails.
        offset = description + alignUp(descriptionSize, alignment);
    }
    return false;
}

struct ElfLayout
{
    bool is64;
    bool bigEndian;
};

// Every note section (or, in a file without sections, every note segment) is searched.
bool elfVersion(const FileReader& file, const std::string& ident, std::uint32_t numbers[4])
{
    // readVersion has already limited both bytes to 1 or 2, so anything but 2 means 32-bit or
    // little-endian here.
    const ElfLayout layout{ident[4] == 2, ident[5] == 2};
    std::string header;
    // Reading the whole header up front means the fixed offsets used on it below cannot run out of
    // range.
    if (!readAt(file, 0, layout.is64 ? 64 : 52, header))
        return false;
    const Bytes elf(header, layout.bigEndian);
    const std::uint64_t sectionTable = layout.is64 ? elf.u64(0x28) : elf.u32(0x20);
    const std::uint16_t sectionSize = elf.u16(layout.is64 ? 0x3A : 0x2E);
    const std::uint16_t sectionCount = elf.u16(layout.is64 ? 0x3C : 0x30);
    for (std::uint16_t i = 0; i < sectionCount && sectionTable != 0; ++i)
    {
        std::string entry;
        // An unreadable table entry ends the search. An entry size too small for the fields below
        // makes Bytes throw, with the same outcome.
        if (!readAt(file, sectionTable + static_cast<std::uint64_t>(i) * sectionSize, sectionSize, entry))
            return false;
        const Bytes section(entry, layout.bigEndian);
        if (section.u32(4) != 7) // SHT_NOTE
            continue;
        const std::uint64_t offset = layout.is64 ? section.u64(24) : section.u32(16);
        const std::uint64_t size = layout.is64 ? section.u64(32) : section.u32(20);
        const std::uint64_t alignment = layout.is64 ? section.u64(48) : section.u32(32);
        std::string notes;
        // Unlike a bad table entry, an oversized or unreadable note section is passed over, since
        // a later one may hold our note.
        if (size > maxNoteSection || !readAt(file, offset, static_cast<std::size_t>(size), notes))
            continue;
        // Any alignment other than 8, including 0 and 1, is taken as 4; this also keeps a zero
        // divisor out of alignUp.
        if (findVersionNote(Bytes(notes, layout.bigEndian), alignment == 8 ? 8 : 4, numbers))
            return true;
    }
    // Segments are consulted only when the header counts no sections at all, as in a file whose
    // section table was stripped.
    if (sectionCount != 0)
        return false;
    const std::uint64_t programTable = layout.is64 ? elf.u64(0x20) : elf.u32(0x1C);
    const std::uint16_t programSize = elf.u16(layout.is64 ? 0x36 : 0x2A);
    const std::uint16_t programCount = elf.u16(layout.is64 ? 0x38 : 0x2C);
    for (std::uint16_t i = 0; i < programCount && programTable != 0; ++i)
    {
        std::string entry;
        if (!readAt(file, programTable + static_cast<std::uint64_t>(i) * programSize, programSize, entry))
            return false;
        const Bytes segment(entry, layout.bigEndian);
        if (segment.u32(0) != 4) // PT_NOTE
            continue;
        // The two layouts differ in field order as well as width, so each offset is chosen per
        // class. The size read is the segment's size in the file, not in memory.
        const std::uint64_t offset = layout.is64 ? segment.u64(8) : segment.u32(4);
        const std::uint64_t size = layout.is64 ? segment.u64(32) : segment.u32(16);
        const std::uint64_t alignment = layout.is64 ? segment.u64(48) : segment.u32(28);
        std::string notes;
        if (size > maxNoteSection || !readAt(file, offset, static_cast<std::size_t>(size), notes))
            continue;
        if (findVersionNote(Bytes(notes, layout.bigEndian), alignment == 8 ? 8 : 4, numbers))
            return true;
    }
    return false;
}

// load() fills this by position, so the field order must match its braces.
struct PeSection
{
    std::uint32_t virtualAddress;
    std::uint32_t virtualSize;
    std::uint32_t rawSize;
    std::uint32_t rawOffset;
};

// Maps addresses of a loaded image back to file offsets. load() must have returned true before
// versionResource() is asked; the FileReader is borrowed and must outlive the object.
class PeImage
{
public:
    PeImage(const FileReader& file) : _file(file) {}

    // Reads the headers; false when this is no PE image.
    bool load()
    {
        std::string dos;
        if (!readAt(_file, 0, 64, dos))
            return false;
        const std::uint32_t peOffset = Bytes(dos, false).u32(0x3C);
        std::string coff;
        // These 24 bytes are the 4-byte signature and the 20-byte COFF header, so the offsets 6
        // and 20 below count from the signature.
        if (!readAt(_file, peOffset, 24, coff) || coff.compare(0, 4, std::string("PE\0\0", 4)) != 0)
            return false;
        const Bytes header(coff, false);
        const std::uint16_t sectionCount = header.u16(6);
        const std::uint16_t optionalSize = header.u16(20);
        std::string optional;
        if (!readAt(_file, peOffset + 24u, optionalSize, optional))
            return false;
        const Bytes options(optional, false);
        if (!options.has(0, 2))
            return false;
        const std::uint16_t magic = options.u16(0);
        if (magic != 0x10b && magic != 0x20b)
            return false;
        // The 64-bit optional header has wider fields, which moves the directory count 16 bytes
        // further on.
        const std::uint64_t countOffset = magic == 0x10b ? 92 : 108;
        const std::uint64_t directories = countOffset + 4;
        // Resources are the third directory, at 2 * 8 = 16 bytes into the table. Leaving early
        // keeps _resourceRva at 0, which versionResource() reads as "none".
        if (!options.has(countOffset, 4) || options.u32(countOffset) < 3 || !options.has(directories + 16, 8))
            return true; // a PE image without a resource directory
        _resourceRva = options.u32(directories + 16);
        for (std::uint16_t i = 0; i < sectionCount; ++i)
        {
            std::string entry;
            if (!readAt(_file, peOffset + 24u + optionalSize + 40u * i, 40, entry))
                return false;
            const Bytes section(entry, false);
            _sections.push_back({section.u32(12), section.u32(8), section.u32(16), section.u32(20)});
        }
        return true;
    }

    // Uses the first section that contains rva. With a section at 0x1000 stored at file offset
    // 0x200, rva 0x1058 gives delta 0x58 and file offset 0x258.
    bool readRva(std::uint32_t rva, std::size_t size, std::string& bytes) const
    {
        for (const auto& section : _sections)
        {
            const std::uint32_t extent = std::max(section.virtualSize, section.rawSize);
            if (rva < section.virtualAddress || rva - section.virtualAddress >= extent)
                continue;
            const std::uint32_t delta = rva - section.virtualAddress;
            // Addresses beyond the raw data exist only in memory, so there is nothing in the file
            // to read for them. A range may not continue into another section either.
            if (delta > section.rawSize || size > section.rawSize - delta)
                return false;
            return readAt(_file, static_cast<std::uint64_t>(section.rawOffset) + delta, size, bytes);
        }
        return false;
    }

    // The first entry of a resource directory (with the given id when id >= 0): its offset
    // field (high bit: a subdirectory) or false.
    bool directoryEntry(std::uint32_t directory, long id, std::uint32_t& target) const
    {
        std::string header;
        if (!readRva(_resourceRva + directory, 16, header))
            return false;
        const Bytes counts(header, false);
        // Named and id entries are counted separately but stored in one list; the sum of two
        // 16-bit counts fits easily in 32 bits.
        const std::uint32_t count = static_cast<std::uint32_t>(counts.u16(12)) + counts.u16(14);
        std::string entries;
        if (count == 0 || !readRva(_resourceRva + directory + 16, 8u * count, entries))
            return false;
        const Bytes list(entries, false);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            const std::uint32_t name = list.u32(8u * i);
            // A set high bit marks an entry named by a string, which can never match an id. With
            // id -1 the first entry is taken, whatever its kind.
            if (id >= 0 && ((name & 0x80000000u) != 0 || name != static_cast<std::uint32_t>(id)))
                continue;
            target = list.u32(8u * i + 4);
            return true;
        }
        return false;
    }

    // RT_VERSION, then its first name and its first language.
    bool versionResource(std::string& bytes) const
    {
        if (_resourceRva == 0)
            return false;
        std::uint32_t names = 0, languages = 0, leaf = 0;
        // The upper two levels must lead to subdirectories and the third to data. The high bit
        // tells which and is masked off: 0x80000018 is the directory at 0x18.
        if (!directoryEntry(0, 16, names) || (names & 0x80000000u) == 0)
            return false;
        if (!directoryEntry(names & 0x7FFFFFFFu, -1, languages) || (languages & 0x80000000u) == 0)
            return false;
        if (!directoryEntry(languages & 0x7FFFFFFFu, -1, leaf) || (leaf & 0x80000000u) != 0)
            return false;
        std::string data;
        if (!readRva(_resourceRva + leaf, 16, data))
            return false;
        const Bytes entry(data, false);
        const std::uint32_t size = entry.u32(4);
        // The tree's offsets count from the resource directory, but the data entry holds an image
        // address, so _resourceRva is not added here.
        return size <= maxVersionResource && readRva(entry.u32(0), size, bytes);
    }

private:
    const FileReader& _file;
    std::uint32_t _resourceRva = 0;
    std::vector<PeSection> _sections;
};

// VS_VERSIONINFO: lengths, type, the key "VS_VERSION_INFO" in UTF-16, padding to 32 bits,
// then VS_FIXEDFILEINFO.
bool fixedFileVersion(const std::string& resource, std::uint32_t numbers[4])
{
    const Bytes info(resource, false);
    if (!info.has(0, 6))
        return false;
    const std::uint16_t valueLength = info.u16(2);
    const std::string key = "VS_VERSION_INFO";
    std::uint64_t offset = 6;
    for (char c : key)
    {
        if (info.u16(offset) != static_cast<std::uint16_t>(c))
            return false;
        offset += 2;
    }
    if (info.u16(offset) != 0)
        return false;
    // The padding counts from the start of the block: 6 header bytes and 30 of key put the
    // terminator at 36, and 38 rounds up to 40.
    const std::uint64_t fixed = alignUp(offset + 2, 4);
    if (valueLength < 52 || !info.has(fixed, 52) || info.u32(fixed) != fixedFileInfoSignature)
        return false;
    // Each word packs two numbers, the upper half first: 0x00010002 and 0x00030004 give 1.2.3.4.
    const std::uint32_t high = info.u32(fixed + 8);
    const std::uint32_t low = info.u32(fixed + 12);
    numbers[0] = high >> 16;
    numbers[1] = high & 0xFFFF;
    numbers[2] = low >> 16;
    numbers[3] = low & 0xFFFF;
    return true;
}

bool readVersion(const FileReader& file, std::uint32_t numbers[4])
{
    std::string ident;
    if (!readAt(file, 0, 16, ident))
        return false;
    // The literal is split because the E would otherwise be read as another hex digit of the
    // escape.
    if (ident.compare(0, 4,
                      "\x7f"
                      "ELF")
        == 0)
        return (ident[4] == 1 || ident[4] == 2) && (ident[5] == 1 || ident[5] == 2) && elfVersion(file, ident, numbers);
    if (ident.compare(0, 2, "MZ") == 0)
    {
        PeImage image(file);
        std::string resource;
        // The order matters: versionResource() depends on what load() stored, and resource is
        // filled before it is parsed.
        return image.load() && image.versionResource(resource) && fixedFileVersion(resource, numbers);
    }
    return false;
}

} // namespace

namespace {

std::uint32_t versionOf(const FileReader& file, std::uint16_t version[4])
{
    if (file.error() != 0)
    {
        const std::uint32_t code = windowsErrorFromErrno(file.error());
        setLastError(code);
        return code;
    }
    std::uint32_t numbers[4] = {0, 0, 0, 0};
    bool found = false;
    try
    {
        found = readVersion(file, numbers);
    }
    catch (const Poco::DataFormatException&)
    {
        found = false; // a damaged file holds no usable version
    }
    // ELF notes hold 32-bit numbers but the result has 16 bits. A larger one means no version,
    // where a plain cast would turn 70000 into 4464.
    for (int i = 0; found && i < 4; ++i)
        found = numbers[i] <= 0xFFFF;
    if (!found)
    {
        setLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    }
    for (int i = 0; i < 4; ++i)
        version[i] = static_cast<std::uint16_t>(numbers[i]);
    return 0;
}

} // namespace

std::uint32_t getFileVersion(const std::string& path, std::uint16_t version[4])
{
    std::string host;
    try
    {
        host = hostPath(path);
    }
    catch (const Poco::Exception&)
    {
        setLastError(ERROR_INVALID_NAME);
        return ERROR_INVALID_NAME;
    }
    // The temporary reader lives until versionOf returns, then closes the file.
    return versionOf(FileReader(host), version);
}

std::uint32_t getFileVersion(int descriptor, std::uint16_t version[4])
{
    return versionOf(FileReader(descriptor), version);
}

} // namespace platform
