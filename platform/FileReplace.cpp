#include "platform/FileReplace.h"

#include "platform/Folders.h"
#include "platform/ProcessStart.h"
#include "platform/WriteAll.h"

#include <cerrno>
#include <cstdio>
#include <functional>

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

// Makes an entry under a fresh ".<name>.<random>" name with make (a result >= 0, or -1 with
// errno set); make's result, or -1 with errno set.
int underFreshName(const std::string& name, std::string& temporary, const std::function<int(const char*)>& make)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt)
    {
        // A long name is cut so that the temporary one still fits in a folder entry.
        temporary = "." + name.substr(0, kNameKept) + "." + randomSuffix();
        const int result = make(temporary.c_str());
        if (result >= 0 || errno != EEXIST)
            return result;
    }
    errno = EEXIST;
    return -1;
}

// Creates the temporary file in the folder (as the user asked for, if any); the descriptor, or
// -1 with errno set.
int createTemporary(int folder, const std::string& name, const ReplaceOptions& options, std::string& temporary)
{
    return underFreshName(name, temporary, [&](const char* fresh) {
        if (options.asUser)
            return createFileAsUser(folder, fresh, 0600, options.asUser);
        return ::openat(folder, fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
}

// Opens the folder of hostPath and gives the entry's name: 0 or an errno value.
int openTarget(const std::string& hostPath, Descriptor& folder, std::string& name)
{
    const std::size_t slash = hostPath.rfind('/');
    name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return EISDIR;
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : hostPath.substr(0, slash);
    folder.reset(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.get() < 0 ? errno : 0;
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
        err = writeAll(fd, bytes.data(), bytes.size());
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
    Descriptor folder;
    std::string name;
    if (const int err = openTarget(hostPath, folder, name))
        return err;
    return replaceFileAt(folder.get(), name, bytes, options);
}

int replaceFileAt(int folder, const std::string& name, const std::string& bytes, const ReplaceOptions& options)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return EINVAL;
    std::string temporary;
    const int fd = createTemporary(folder, name, options, temporary);
    if (fd < 0)
        return errno;
    int err = fillTemporary(fd, bytes, options);
    if (err == 0)
        err = putInPlace(folder, temporary, name, options.keepExisting);
    if (err != 0)
    {
        ::unlinkat(folder, temporary.c_str(), 0);
        return err;
    }
    // The rename is only durable once the folder's entry is on disk.
    return ::fsync(folder) == 0 ? 0 : errno;
}

int replaceLink(const std::string& linkHostPath, const std::string& target)
{
    Descriptor folder;
    std::string name;
    if (const int err = openTarget(linkHostPath, folder, name))
        return err;

    std::string temporary;
    if (underFreshName(name, temporary,
                       [&](const char* fresh) { return ::symlinkat(target.c_str(), folder.get(), fresh); })
        < 0)
        return errno;
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
    {
        const int err = errno;
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return err;
    }
    return ::fsync(folder.get()) == 0 ? 0 : errno;
}

int moveFile(const std::string& fromHostPath, const std::string& toHostPath)
{
    return moveFileAt(AT_FDCWD, fromHostPath, AT_FDCWD, toHostPath);
}

int moveFileAt(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName)
{
    return ::renameat(fromFolder, fromName.c_str(), toFolder, toName.c_str()) == 0 ? 0 : errno;
}

} // namespace platform
