/*
 * Turns the text files and links of the proc file system into process ids and lists of files.
 * Opening a process reads its whole memory map once and keeps the text with the folder's path, so
 * mapped files are a snapshot, while the executable and the open descriptors are read anew on each
 * call. The helpers report failure by false and errno, which the caller converts to a Windows code
 * before anything else can change it. A process may end between two steps, so each read has its
 * own failure path.
 */
#include "tools/lockfind/ProcessStatus.h"

#include "platform/FileFacts.h"
#include "platform/LastError.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lockfind {

namespace {

std::uint32_t errorFromErrno()
{
    return platform::windowsErrorFromErrno(errno);
}

// The whole of a file whose size the kernel does not tell (proc files report 0).
bool readWhole(const std::string& path, std::string& text)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    text.clear();
    char chunk[65536];
    for (;;)
    {
        // One read may return less than the file holds, so the loop goes on until a read returns
        // 0.
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count < 0)
        {
            // A signal interrupted the read before it delivered data; this is no failure, and the
            // same read is tried again.
            if (errno == EINTR)
                continue;
            // close may overwrite errno, and the caller still needs the reason why the read
            // failed.
            const int saved = errno;
            ::close(descriptor);
            errno = saved;
            return false;
        }
        if (count == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return true;
}

bool isNumber(const char* name)
{
    // Without this test an empty name would pass the loop and count as a number.
    if (*name == '\0')
        return false;
    for (const char* character = name; *character; ++character)
    {
        if (*character < '0' || *character > '9')
            return false;
    }
    return true;
}

// The names of a folder's entries; false with errno set when it cannot be listed.
bool listFolder(const std::string& folder, std::vector<std::string>& names)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return false;
    // readdir returns null both at the end and on failure, and just errno tells them apart, so it
    // has to be 0 before the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(directory))
    {
        // Names are appended, so the caller passes an empty list. The two entries for the folder
        // itself and its parent are left out.
        if (std::string(".") != entry->d_name && std::string("..") != entry->d_name)
            names.emplace_back(entry->d_name);
    }
    const int saved = errno;
    ::closedir(directory);
    errno = saved;
    return saved == 0;
}

// One line of a maps text: "start-end perms offset device inode   path"; the path may hold
// blanks, so it is all that follows the fifth field.
bool parseMapsLine(const std::string& line, std::string& start, std::string& path)
{
    // For "7f0000010000-7f0000011000 r--p 00000000 08:01 2002   /opt/My Games/lib one.so", each
    // round skips blanks and stops behind one field. After five rounds the position is behind
    // "2002", and the rest from the next non-blank is the path, inner blanks included.
    std::size_t position = 0;
    for (int field = 0; field < 5; ++field)
    {
        position = line.find_first_not_of(' ', position);
        if (position == std::string::npos)
            return false;
        const std::size_t end = line.find(' ', position);
        // The first field is a range; its part before the "-" is the start address. It is set even
        // when the line is rejected later, so it counts only if the function returns true.
        if (field == 0)
            start = line.substr(position, line.find('-', position) - position);
        if (end == std::string::npos)
            return false;
        position = end;
    }
    position = line.find_first_not_of(' ', position);
    // Anonymous memory has nothing after the fifth field, and names such as "[heap]" are no files.
    if (position == std::string::npos || line[position] != '/')
        return false;
    path = line.substr(position);
    return true;
}

} // namespace

std::vector<ModuleEntry> mappedFiles(const std::string& mapsText)
{
    std::vector<ModuleEntry> files;
    std::set<std::string> seen;
    std::size_t lineStart = 0;
    while (lineStart < mapsText.size())
    {
        // The last line may lack a line end; it then reaches to the end of the text.
        std::size_t lineEnd = mapsText.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = mapsText.size();
        std::string start;
        std::string path;
        if (parseMapsLine(mapsText.substr(lineStart, lineEnd - lineStart), start, path))
        {
            // The mark goes before the duplicate check, so a file listed both with and without it
            // is one entry.
            path = platform::withoutDeletedMark(path);
            // A file is usually mapped in several pieces. Just the first insertion succeeds, which
            // keeps the lowest line's address as the handle.
            if (seen.insert(path).second)
                files.push_back({"0x" + start, path, 0});
        }
        lineStart = lineEnd + 1;
    }
    return files;
}

OpenedProcess::OpenedProcess(std::string folder, std::string mapsText)
    : _folder(std::move(folder))
    , _mapsText(std::move(mapsText))
{
}

bool OpenedProcess::executablePath(std::string& path, std::uint32_t& error) const
{
    std::string target;
    if (!platform::readLinkTarget(_folder + "/exe", target))
    {
        error = errorFromErrno();
        return false;
    }
    // The caller's path is written on success only; a failure leaves it as it was.
    path = platform::withoutDeletedMark(target);
    return true;
}

bool OpenedProcess::modules(std::vector<ModuleEntry>& list, std::uint32_t& error) const
{
    std::vector<std::string> descriptors;
    // Listing comes first, so when it fails the caller's list is still untouched.
    if (!listFolder(_folder + "/fd", descriptors))
    {
        error = errorFromErrno();
        return false;
    }
    std::sort(descriptors.begin(), descriptors.end(), [](const std::string& left, const std::string& right) {
        // Shorter names first, then by text, which is numeric order for numbers without leading
        // zeros: "2" comes before "10", while plain text order would reverse them.
        return std::make_pair(left.size(), left) < std::make_pair(right.size(), right);
    });

    list.clear();
    std::set<std::string> seen;
    // The executable is the first entry even when its path cannot be read; it then carries the
    // error and an empty path, which is not recorded as seen.
    ModuleEntry executable{"exe", "", 0};
    if (executablePath(executable.path, executable.error))
        seen.insert(executable.path);
    list.push_back(executable);

    for (ModuleEntry& mapped : mappedFiles(_mapsText))
    {
        // The executable normally appears among its own mappings, and the shared set drops it
        // here. The set copies the path before the entry is moved.
        if (seen.insert(mapped.path).second)
            list.push_back(std::move(mapped));
    }

    for (const std::string& descriptor : descriptors)
    {
        const std::string link = _folder + "/fd/" + descriptor;
        ModuleEntry open{"fd/" + descriptor, "", 0};
        struct stat status
        {};
        std::string target;
        // stat follows the link, so it describes the opened file and not the link itself.
        if (::stat(link.c_str(), &status) != 0)
        {
            // A descriptor closed meanwhile is gone; any other failure hides a file.
            if (errno == ENOENT)
                continue;
            open.error = errorFromErrno();
        }
        else if (!S_ISREG(status.st_mode))
        {
            // Devices, pipes, sockets and folders are no files to replace.
            continue;
        }
        else if (!platform::readLinkTarget(link, target))
        {
            open.error = errorFromErrno();
        }
        else
        {
            open.path = platform::withoutDeletedMark(target);
        }
        // Entries with an error have no path and bypass the duplicate check; otherwise the second
        // failure would be taken for a repetition of the first and be lost.
        if (open.path.empty() || seen.insert(open.path).second)
            list.push_back(std::move(open));
    }
    return true;
}

ProcessStatus::ProcessStatus(std::string procRoot) : _procRoot(std::move(procRoot))
{
}

bool ProcessStatus::processIds(std::vector<int>& ids, std::uint32_t& error) const
{
    std::vector<std::string> names;
    if (!listFolder(_procRoot, names))
    {
        error = errorFromErrno();
        return false;
    }
    ids.clear();
    for (const std::string& name : names)
    {
        // At most nine digits, so the largest value is 999999999, which fits a 32-bit int;
        // std::stoi would throw on a number beyond its range.
        if (isNumber(name.c_str()) && name.size() < 10)
            ids.push_back(std::stoi(name));
    }
    // readdir promises no order, and callers rely on ascending ids.
    std::sort(ids.begin(), ids.end());
    return true;
}

std::optional<OpenedProcess> ProcessStatus::open(int processId, std::uint32_t& error) const
{
    const std::string folder = _procRoot + "/" + std::to_string(processId);
    std::string maps;
    // The map doubles as the permission test: if it cannot be read, no object is made.
    if (!readWhole(folder + "/maps", maps))
    {
        error = errorFromErrno();
        return std::nullopt;
    }
    return OpenedProcess(folder, std::move(maps));
}

} // namespace lockfind
