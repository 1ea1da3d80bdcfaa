/*
 * Puts the pieces of a download into its target, either straight at their offset or through a
 * mapped view that moves from block to block. write chooses the path, and a growable file goes the
 * positional way whatever its mode, since a view is cut to a known size. Both paths check against
 * size_, which open and resize set, so an empty file that isn't growable refuses data until
 * resize. The view is released before the handle is closed or the length changed.
 */
#include "downloader/File.h"

#include "platform/GuardedCopy.h"
#include "platform/LastError.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <stdexcept>

namespace vav {

namespace {

// Read when a File is constructed without a mode, so a change affects only files made afterwards.
std::atomic<File::WriteMode> processWriteMode{File::WriteMode::Positional};

std::string invalidOffset(std::int64_t offset, std::int64_t size)
{
    return "Invalid offset: " + std::to_string(offset) + "/" + std::to_string(size);
}

} // namespace

void File::setDefaultWriteMode(WriteMode mode)
{
    processWriteMode.store(mode);
}

File::WriteMode File::defaultWriteMode()
{
    return processWriteMode.load();
}

File::File(const std::string& path, WriteMode mode) : path_(path), mode_(mode)
{
    open();
}

File::~File()
{
    // close can throw when the unmap fails, and an exception leaving a destructor would end the
    // process.
    try
    {
        close();
    }
    catch (const std::exception& e)
    {
        std::cerr << "vav::File::~File"
                  << ": " << e.what() << std::endl;
    }
}

// Reads the last error code itself, so call it straight after the failed operation, before another
// call replaces the code.
void File::fail(const std::string& what) const
{
    throw Poco::FileException(what + path_, static_cast<int>(platform::getLastError()));
}

void File::open()
{
    if (!block_)
        block_ = std::make_unique<FileBlock>(*this);
    // Views start at multiples of kBlockSize, and a mapping offset must be a multiple of the
    // granularity: with 65536, a block is 8 units.
    if (kBlockSize % platform::allocationGranularity() != 0)
        throw std::logic_error("Invalid block size");
    block_->unmap();
    handle_.close();
    if (!handle_.open(path_))
        fail("Failed to create file: ");
    std::int64_t length = 0;
    if (size_ == 0 && handle_.getSize(length))
        size_ = length;
}

void File::resize(std::int64_t length)
{
    block_->unmap();
    size_ = length;
    if (!handle_.setSize(length))
        fail("Failed to set end of file: ");
}

void File::write(const char* data, std::uint32_t size, std::int64_t offset)
{
    if (mode_ == WriteMode::Mapped && !growable_)
        block_->write(data, size, offset);
    else
        writePositional(data, size, offset);
}

void File::writePositional(const char* data, std::uint32_t size, std::int64_t offset)
{
    if (growable_)
    {
        if (!handle_.writeAt(data, size, offset))
            fail("Failed to write file: ");
        size_ = std::max(size_, offset + static_cast<std::int64_t>(size));
        return;
    }
    // With size_ 1000, 100 bytes at 950 give inside = 50: those are written, then the error reads
    // 1000/1000. At offset 1200 nothing is written and it reads 1200/1000.
    const std::int64_t inside = offset >= size_ ? 0 : std::min<std::int64_t>(size, size_ - offset);
    if (inside > 0 && !handle_.writeAt(data, static_cast<std::size_t>(inside), offset))
        fail("Failed to write file: ");
    if (inside < size)
        throw std::logic_error(invalidOffset(std::max(offset, size_), size_));
}

void File::close()
{
    if (block_)
        block_->unmap();
    handle_.close();
}

File::FileBlock::FileBlock(File& owner) : owner_(owner)
{
}

void File::FileBlock::map(std::int64_t viewOffset)
{
    unmap();
    const auto length = static_cast<std::size_t>(std::min<std::int64_t>(owner_.size_ - viewOffset, kBlockSize));
    if (!view_.map(owner_.handle_, viewOffset, length))
        owner_.fail("Failed to map the view of file: ");
}

void File::FileBlock::unmap()
{
    if (!view_.isMapped())
        return;
    if (!view_.unmap())
        owner_.fail("Failed to unmap the view of file: ");
}

void File::FileBlock::write(const char* data, std::uint32_t size, std::int64_t offset)
{
    const std::int64_t fileSize = owner_.size_;
    while (offset < fileSize && size > 0)
    {
        const auto index = static_cast<std::int32_t>(offset / kBlockSize);
        const auto within = static_cast<std::size_t>(offset % kBlockSize);
        // unmap leaves index_ as it was, so after a resize or reopen the index can match while no
        // view exists.
        if (index != index_ || !view_.isMapped())
        {
            map(static_cast<std::int64_t>(index) * kBlockSize);
            index_ = index;
        }
        const std::size_t count = std::min<std::size_t>(size, view_.length() - within);
        platform::guardedCopy(view_.data() + within, data, count);
        if (!view_.flush(within, count) && platform::getLastError() != platform::ERROR_LOCK_VIOLATION)
            owner_.fail("Failed to flash view of file: ");
        data += count;
        offset += static_cast<std::int64_t>(count);
        size -= static_cast<std::uint32_t>(count);
    }
    if (size != 0)
        throw std::logic_error(invalidOffset(offset, fileSize));
}

} // namespace vav
