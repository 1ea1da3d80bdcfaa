// vav::File: a download's target file, written in place at its final size. The file is
// opened (created when missing) for reading and writing with no sharing, so a second writer
// of the same target fails at open ("Failed to create file: <path>").
//
// Two write paths keep the same contract (same bytes, same errors): Positional writes each
// piece with pwrite; Mapped copies it into a mapped view of 524288 bytes (one view at a time,
// moved as writes arrive at other blocks) and flushes the written range. A copy into a view
// whose page cannot be brought in raises a structured exception (see platform/GuardedCopy.h).
// The default path is process-wide (setDefaultWriteMode).
//
// A write that passes the end of the file writes the part inside and then throws
// std::logic_error "Invalid offset: <offset reached>/<size>" - unless the file was made
// growable (setGrowable), for a resource whose length is not known in advance.
//
// Errors: Poco::FileException with "Failed to create file: ", "Failed to set end of file: ",
// "Failed to map the view of file: ", "Failed to flash view of file: ", "Failed to unmap the
// view of file: " or "Failed to write file: " followed by the path, and the Windows error code.
// Used by one thread at a time (the cache's writer thread).
#pragma once

#include "platform/MappedFile.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vav {

class File
{
public:
    enum class WriteMode
    {
        Mapped,
        Positional
    };

    static void setDefaultWriteMode(WriteMode mode);
    static WriteMode defaultWriteMode();

    static constexpr std::uint32_t kBlockSize = 524288;

    explicit File(const std::string& path, WriteMode mode = defaultWriteMode());
    // Closes; a failure goes to standard error as "vav::File::~File: <text>".
    ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // (Re)opens; the size becomes the file's length when it was still 0.
    void open();
    // Grows or cuts the file to exactly length bytes (blocks reserved: a full disk fails here).
    void resize(std::int64_t length);
    void write(const char* data, std::uint32_t size, std::int64_t offset);
    void close();
    void setGrowable(bool growable) { growable_ = growable; }

    const std::string& path() const { return path_; }
    std::int64_t size() const { return size_; }
    WriteMode mode() const { return mode_; }

    // The one mapped view of a file.
    class FileBlock
    {
    public:
        explicit FileBlock(File& owner);
        void map(std::int64_t viewOffset);
        void unmap();
        void write(const char* data, std::uint32_t size, std::int64_t offset);

    private:
        File& owner_;
        std::int32_t index_ = -1;
        platform::MappedView view_;
    };

private:
    void writePositional(const char* data, std::uint32_t size, std::int64_t offset);
    [[noreturn]] void fail(const std::string& what) const;

    const std::string path_;
    const WriteMode mode_;
    std::int64_t size_ = 0;
    bool growable_ = false;
    platform::MappedFile handle_;
    std::unique_ptr<FileBlock> block_;
};

} // namespace vav
