// Name filter of a directory listing: four regular expressions over plain entry names
// (folders to include, files to include, folders to exclude, files to exclude). An empty
// pattern filters nothing; a pattern matches a name only when it matches the whole name.
// A value: copies share the compiled expressions, which are only read.
#pragma once

#include <memory>
#include <string>

class FilterImpl;

class FileFilter
{
public:
    // Throws Poco::RegularExpressionException for a pattern that does not compile.
    explicit FileFilter(const std::string& includeDirectories = std::string(),
                        const std::string& includeFiles = std::string(),
                        const std::string& excludeDirectories = std::string(),
                        const std::string& excludeFiles = std::string());

    bool hasIncludeDirectories() const { return !_includeDirectories.empty(); }
    bool hasIncludeFiles() const { return !_includeFiles.empty(); }
    bool hasExcludeDirectories() const { return !_excludeDirectories.empty(); }
    bool hasExcludeFiles() const { return !_excludeFiles.empty(); }

    // Whole-name matches of the respective pattern (false when the pattern is empty).
    bool matchesIncludeDirectories(const std::string& name) const;
    bool matchesIncludeFiles(const std::string& name) const;
    bool matchesExcludeDirectories(const std::string& name) const;
    bool matchesExcludeFiles(const std::string& name) const;

private:
    std::string _includeDirectories;
    std::string _includeFiles;
    std::string _excludeDirectories;
    std::string _excludeFiles;
    std::shared_ptr<const FilterImpl> _impl;
};

namespace common {
using ::FileFilter;
}
