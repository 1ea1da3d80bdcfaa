// The files and folders of a directory, as ordered sets of paths relative to it ('\'
// separated), listed at construction and again by refresh. A missing directory lists nothing
// (an information line on the root logger); an unreadable one throws the file layer's
// exception. Symbolic links and other special entries are not listed. Not thread-safe.
#pragma once

#include <set>
#include <string>

class FileFilter;

class DirectoryListing
{
public:
    // directory: a Windows path (or host path); filter: borrowed, null or default lists all.
    // Recursive listings descend into every folder not excluded by name.
    DirectoryListing(const std::string& directory, bool recursive, const FileFilter* filter = nullptr);

    void refresh();

    const std::set<std::string>& files() const { return _files; }
    const std::set<std::string>& directories() const { return _directories; }
    // The directory as given, ending in its separator.
    const std::string& directory() const { return _directory; }

private:
    void walk(const std::string& hostFolder, const std::string& relativePrefix, int depth,
              bool outsideIncludedDirectories);

    std::set<std::string> _files;
    std::set<std::string> _directories;
    const FileFilter* _filter;
    std::string _directory;
    bool _recursive;
};

namespace common {
using ::DirectoryListing;
}
