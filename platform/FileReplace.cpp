#include "platform/FileReplace.h"

#include "platform/Folders.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kNameAttempts = 100;
constexpr std::size_t kNameKept = 200;

std::string randomSuffix()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[8] = {};
    std::size_t got = 0;
    while (got < sizeof bytes)
    {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    std::string suffix;
    for (unsigned char byte : bytes)
        suffix += kLetters[byte % (sizeof kLetters - 1)];
    return suffix;
}

// Creates ".<name>.<random>" in the folder; the descriptor, or -1 with errno set.
int createTemporary(int folder, const std::string& name, std::string& temporary)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt)
    {
        // A long name is cut so that the temporary one still fits in a folder entry.
        temporary = "." + name.substr(0, kNameKept) + "." + randomSuffix();
        const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int writeWhole(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Owner and mode before the bytes, then the bytes, sync and close: 0 or an errno value.
int fillTemporary(int fd, const std::string& bytes, const ReplaceOptions& options)
{
    int err = 0;
    if ((options.uid != -1 || options.gid != -1)
        && ::fchown(fd, static_cast<uid_t>(options.uid), static_cast<gid_t>(options.gid)) != 0)
        err = errno;
    if (err == 0 && ::fchmod(fd, static_cast<mode_t>(options.mode & 07777)) != 0)
        err = errno;
    if (err == 0)
        err = writeWhole(fd, bytes);
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

// Renames (or, keeping an existing target, links) the temporary file to name.
int putInPlace(int folder, const std::string& temporary, const std::string& name, bool keepExisting)
{
    if (!keepExisting)
        return ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
    const int err = ::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0 ? 0 : errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    return err;
}

} // namespace

int replaceFile(const std::string& hostPath, const std::string& bytes, const ReplaceOptions& options)
{
    const std::size_t slash = hostPath.rfind('/');
    const std::string name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return EISDIR;
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : hostPath.substr(0, slash);
    Descriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return errno;

    std::string temporary;
    const int fd = createTemporary(folder.get(), name, temporary);
    if (fd < 0)
        return errno;
    int err = fillTemporary(fd, bytes, options);
    if (err == 0)
        err = putInPlace(folder.get(), temporary, name, options.keepExisting);
    if (err != 0)
    {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return err;
    }
    // The rename is only durable once the folder's entry is on disk.
    return ::fsync(folder.get()) == 0 ? 0 : errno;
}

} // namespace platform
