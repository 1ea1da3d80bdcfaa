// Stand-ins for the Windows calls behind a file written in place: a file opened for reading
// and writing with no sharing (CreateFile with share mode 0, OPEN_ALWAYS), its length
// (GetFileSizeEx), a length change (SetFilePointerEx + SetEndOfFile), positional writes
// (WriteFile with an offset) and read-write views of it (MapViewOfFile, FlushViewOfFile,
// UnmapViewOfFile).
//
// As Win32 does, failures return false (or an invalid object) and set the calling thread's
// last error (platform/LastError.h) to the Windows code of the errno; nothing throws.
//
// - No sharing: the open descriptor holds an exclusive flock, so a second open of the same
//   file, in this process or another, fails with ERROR_SHARING_VIOLATION while the first is
//   open.
// - A length change reserves the blocks (ftruncate, then posix_fallocate), so a full disk
//   fails here with ERROR_DISK_FULL instead of faulting later in a mapped view.
// - A view is a shared mmap; its offset must be a multiple of allocationGranularity(). A
//   flush (msync, asynchronous) hands the range to the page cache writer, as FlushViewOfFile
//   does. Copying into a view should go through guardedCopy (platform/GuardedCopy.h): a page
//   that cannot be brought in (the file was cut, the disk failed) raises SIGBUS there.
//
// Paths are host paths or Windows paths (converted with hostPath). Objects are used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The offset granularity of views (the page size here; 65536 on Windows).
std::uint32_t allocationGranularity();

class MappedFile
{
public:
    MappedFile() = default;
    ~MappedFile();

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Opens or creates the file for reading and writing, exclusively. Closes a file this
    // object had open before. False (last error set) when it cannot be opened or another
    // opener holds it.
    bool open(const std::string& path);
    // Does nothing when nothing is open.
    void close();

    bool getSize(std::int64_t& size) const;
    // Grows or cuts the file to exactly length bytes and reserves its blocks. A failed
    // reservation leaves the length set but returns false (ERROR_DISK_FULL for ENOSPC).
    bool setSize(std::int64_t length);
    // Writes all size bytes at offset, extending the file when the range passes its end.
    bool writeAt(const void* data, std::size_t size, std::int64_t offset);

    int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
};

// One read-write view of a MappedFile, unmapped on destruction.
class MappedView
{
public:
    MappedView() = default;
    ~MappedView();

    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    // Maps length bytes at offset (a multiple of allocationGranularity()), unmapping the
    // previous view first. length 0 is refused (ERROR_INVALID_PARAMETER).
    bool map(const MappedFile& file, std::int64_t offset, std::size_t length);
    // Does nothing (and succeeds) when nothing is mapped.
    bool unmap();
    // Starts writing back [offset, offset + length) of the view; an empty range succeeds.
    bool flush(std::size_t offset, std::size_t length);

    bool isMapped() const { return data_ != nullptr; }
    char* data() const { return data_; }
    std::size_t length() const { return length_; }

private:
    char* data_ = nullptr;
    std::size_t length_ = 0;
};

} // namespace platform
