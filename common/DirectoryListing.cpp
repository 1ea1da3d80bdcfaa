#include "common/DirectoryListing.h"

#include "common/FileError.h"
#include "common/FileFilter.h"
#include "common/Log.h"
#include "platform/Paths.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#include <cerrno>

#include <sys/stat.h>

namespace {

std::string asFolder(const std::string& path)
{
    const char separator = !path.empty() && path.front() == '/' ? '/' : '\\';
    if (!path.empty() && path.back() == separator)
        return path;
    return path + separator;
}

const FileFilter& everything()
{
    static const FileFilter filter;
    return filter;
}

} // namespace

DirectoryListing::DirectoryListing(const std::string& directory, bool recursive, const FileFilter* filter)
    : _filter(filter)
    , _directory(asFolder(directory))
    , _recursive(recursive)
{
    refresh();
}

void DirectoryListing::refresh()
{
    _files.clear();
    _directories.clear();
    const std::string host = platform::hostPath(_directory);
    if (!Poco::File(host).exists())
    {
        LOG_INFO(Poco::Logger::root(), "Directory does not exists: " << _directory);
        return;
    }
    walk(host, std::string(), 1, true);
}

void DirectoryListing::walk(const std::string& hostFolder, const std::string& relativePrefix, int depth,
                            bool outsideIncludedDirectories)
{
    const FileFilter& filter = _filter != nullptr ? *_filter : everything();
    for (Poco::DirectoryIterator it(hostFolder), end; it != end; ++it)
    {
        const std::string name = it.name();
        const std::string relative = relativePrefix + name;
        struct stat info
        {};
        if (::lstat(it->path().c_str(), &info) != 0)
        {
            if (errno == ENOENT)
                continue; // removed while listing
            common::throwFileError(it->path(), errno);
        }
        if (S_ISDIR(info.st_mode))
        {
            if (filter.hasExcludeDirectories() && filter.matchesExcludeDirectories(name))
                continue;
            bool childOutside = outsideIncludedDirectories;
            if (!filter.hasIncludeDirectories() || filter.matchesIncludeDirectories(name))
            {
                _directories.insert(relative);
                childOutside = false;
            }
            if (_recursive)
                walk(it->path(), relative + "\\", depth + 1, childOutside);
        }
        else if (S_ISREG(info.st_mode))
        {
            if (outsideIncludedDirectories && depth != 1)
                continue;
            if (filter.hasExcludeFiles() && filter.matchesExcludeFiles(name))
                continue;
            if (filter.hasIncludeFiles() && !filter.matchesIncludeFiles(name))
                continue;
            _files.insert(relative);
        }
    }
}
