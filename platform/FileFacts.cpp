/*
 * Answers questions about host paths with stat and readlink, and trims path text where no lookup
 * is needed. The std::string forms of fileExists and isFolder hand over to the const char* ones,
 * and nearestExistingFolder climbs by asking isFolder about one parent after another.
 */
#include "platform/FileFacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

bool fileExists(const char* hostPath)
{
    struct stat status
    {};
    return *hostPath != '\0' && ::stat(hostPath, &status) == 0;
}

bool fileExists(const std::string& hostPath)
{
    return fileExists(hostPath.c_str());
}

bool isFolder(const char* hostPath)
{
    struct stat status
    {};
    return *hostPath != '\0' && ::stat(hostPath, &status) == 0 && S_ISDIR(status.st_mode);
}

bool isFolder(const std::string& hostPath)
{
    return isFolder(hostPath.c_str());
}

bool isFile(const std::string& hostPath)
{
    struct stat status
    {};
    return !hostPath.empty() && ::stat(hostPath.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string nearestExistingFolder(const std::string& hostPath)
{
    std::string folder = hostPath;
    // Cuts one name per round: with just /a existing, "/a/b/c" becomes "/a/b", then "/a". A name
    // without a slash ends at "/", where the size check stops the loop.
    while (folder.size() > 1 && !isFolder(folder))
    {
        const std::string::size_type slash = folder.find_last_of('/');
        folder = slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
    }
    return folder.empty() ? "/" : folder;
}

bool readLinkTarget(const std::string& link, std::string& target)
{
    std::vector<char> buffer(4096);
    while (true)
    {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return false;
        // readlink cuts a long target without an error, so a full buffer may hold just a part; it
        // is doubled and read again.
        if (static_cast<std::size_t>(length) < buffer.size())
        {
            target.assign(buffer.data(), static_cast<std::size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string withoutDeletedMark(const std::string& path)
{
    const std::string mark = " (deleted)";
    if (path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0)
        return path.substr(0, path.size() - mark.size());
    return path;
}

} // namespace platform
