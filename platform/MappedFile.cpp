/*
 * Holds one locked descriptor per file object and one shared mapping per view object, and reports
 * a failed system call as false plus a last error. A file has to be open before it is sized,
 * written or mapped. Opening or mapping again first releases what the object held, so neither a
 * descriptor nor a mapping is lost.
 */
#include "platform/MappedFile.h"

#include "platform/LastError.h"
#include "platform/Paths.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Takes the code as an argument because it does not always come from errno: posix_fallocate
// returns its own, and the argument checks choose one.
bool failWith(int err)
{
    setLastErrorFromErrno(err);
    return false;
}

} // namespace

std::uint32_t allocationGranularity()
{
    static const std::uint32_t granularity = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
    return granularity;
}

MappedFile::~MappedFile()
{
    close();
}

bool MappedFile::open(const std::string& path)
{
    close();
    std::string host;
    try
    {
        host = hostPath(path);
    }
    catch (...)
    {
        setLastError(ERROR_INVALID_NAME);
        return false;
    }
    const int descriptor = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return failWith(errno);
    // The lock belongs to this open description, so even a second open in this process is
    // refused, as a share mode of 0 refuses it on Windows.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0)
    {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(descriptor);
        setLastError(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : windowsErrorFromErrno(err));
        return false;
    }
    descriptor_ = descriptor;
    return true;
}

void MappedFile::close()
{
    if (descriptor_ < 0)
        return;
    ::close(descriptor_);
    descriptor_ = -1;
}

bool MappedFile::getSize(std::int64_t& size) const
{
    struct stat status
    {};
    if (::fstat(descriptor_, &status) != 0)
        return failWith(errno);
    size = status.st_size;
    return true;
}

bool MappedFile::setSize(std::int64_t length)
{
    if (length < 0)
        return failWith(EINVAL);
    if (::ftruncate(descriptor_, length) != 0)
        return failWith(errno);
    // posix_fallocate refuses a length of 0 with EINVAL, so a cut to nothing ends here.
    if (length == 0)
        return true;
    const int err = ::posix_fallocate(descriptor_, 0, length);
    return err == 0 ? true : failWith(err);
}

bool MappedFile::writeAt(const void* data, std::size_t size, std::int64_t offset)
{
    const char* next = static_cast<const char*>(data);
    // pwrite may take fewer bytes than asked. With 10 bytes at offset 100 and 4 written, the next
    // turn writes 6 at offset 104.
    while (size > 0)
    {
        const ssize_t written = ::pwrite(descriptor_, next, size, offset);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return failWith(errno);
        }
        // No progress would repeat this loop forever, so it counts as a full disk.
        if (written == 0)
            return failWith(ENOSPC);
        next += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

MappedView::~MappedView()
{
    unmap();
}

bool MappedView::map(const MappedFile& file, std::int64_t offset, std::size_t length)
{
    // If the old view cannot be unmapped, it stays recorded and nothing new is mapped over its
    // address.
    if (!unmap())
        return false;
    if (length == 0 || offset < 0 || offset % allocationGranularity() != 0)
        return failWith(EINVAL);
    void* address =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file.descriptor(), static_cast<off_t>(offset));
    if (address == MAP_FAILED)
        return failWith(errno);
    data_ = static_cast<char*>(address);
    length_ = length;
    return true;
}

bool MappedView::unmap()
{
    if (data_ == nullptr)
        return true;
    if (::munmap(data_, length_) != 0)
        return failWith(errno);
    data_ = nullptr;
    length_ = 0;
    return true;
}

bool MappedView::flush(std::size_t offset, std::size_t length)
{
    if (length == 0)
        return true;
    // Subtracting instead of adding keeps a huge offset or length from wrapping round past the
    // check.
    if (data_ == nullptr || offset > length_ || length > length_ - offset)
        return failWith(EINVAL);
    // msync wants a page-aligned start.
    const std::size_t page = allocationGranularity();
    // With 4096-byte pages, offset 5000 and length 10 start at 4096 and cover 914 bytes, which
    // still end at 5010.
    const std::size_t alignedStart = offset / page * page;
    if (::msync(data_ + alignedStart, offset + length - alignedStart, MS_ASYNC) != 0)
        return failWith(errno);
    return true;
}

} // namespace platform
