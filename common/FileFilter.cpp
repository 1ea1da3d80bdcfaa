/*
 * Compiles the patterns once, when the filter is built, and answers each name query from the
 * compiled form. FileFilter keeps the pattern strings for its has... methods and a shared,
 * constant FilterImpl for its matches... methods; both come from the same constructor arguments,
 * so they agree. The matches... methods all go through one static helper.
 */
#include "common/FileFilter.h"

#include <Poco/Exception.h>
#include <Poco/RegularExpression.h>

#include <memory>

// The header only declares this class, which keeps Poco out of it. Copies of FileFilter can still
// be destroyed there, because the shared_ptr took its deleter where it was made.
class FilterImpl
{
public:
    FilterImpl(const std::string& includeDirectoriesPattern, const std::string& includeFilesPattern,
               const std::string& excludeDirectoriesPattern, const std::string& excludeFilesPattern)
        : includeDirectories(compile(includeDirectoriesPattern))
        , includeFiles(compile(includeFilesPattern))
        , excludeDirectories(compile(excludeDirectoriesPattern))
        , excludeFiles(compile(excludeFilesPattern))
    {
    }

    // Also false when there is no pattern. For an include pattern that would read as "not
    // included", so a caller tells the two apart with the has... methods.
    static bool matches(const std::unique_ptr<Poco::RegularExpression>& expression, const std::string& name)
    {
        if (!expression)
            return false;
        try
        {
            // The whole name must match. Names are not trusted to be valid UTF-8, so the
            // matcher checks them (an invalid one matches nothing).
            return expression->match(name, 0,
                                     Poco::RegularExpression::RE_ANCHORED | Poco::RegularExpression::RE_NOTEMPTY);
        }
        catch (const Poco::RegularExpressionException&)
        {
            // An error from the matcher counts as no match, so one odd name does not throw out of
            // a query.
            return false;
        }
    }

    // Null when the pattern was empty. The four are fixed at construction, since copies of a
    // filter share them.
    const std::unique_ptr<Poco::RegularExpression> includeDirectories;
    const std::unique_ptr<Poco::RegularExpression> includeFiles;
    const std::unique_ptr<Poco::RegularExpression> excludeDirectories;
    const std::unique_ptr<Poco::RegularExpression> excludeFiles;

private:
    static std::unique_ptr<Poco::RegularExpression> compile(const std::string& pattern)
    {
        if (pattern.empty())
            return nullptr;
        // RE_UTF8 makes pattern and names count in characters rather than bytes, so a dot matches
        // a whole accented letter.
        return std::make_unique<Poco::RegularExpression>(pattern, Poco::RegularExpression::RE_UTF8);
    }
};

// A pattern that does not compile throws from here, so a FileFilter that exists has usable
// expressions.
FileFilter::FileFilter(const std::string& includeDirectories, const std::string& includeFiles,
                       const std::string& excludeDirectories, const std::string& excludeFiles)
    : _includeDirectories(includeDirectories)
    , _includeFiles(includeFiles)
    , _excludeDirectories(excludeDirectories)
    , _excludeFiles(excludeFiles)
    , _impl(std::make_shared<const FilterImpl>(includeDirectories, includeFiles, excludeDirectories, excludeFiles))
{
}

bool FileFilter::matchesIncludeDirectories(const std::string& name) const
{
    return FilterImpl::matches(_impl->includeDirectories, name);
}

bool FileFilter::matchesIncludeFiles(const std::string& name) const
{
    return FilterImpl::matches(_impl->includeFiles, name);
}

bool FileFilter::matchesExcludeDirectories(const std::string& name) const
{
    return FilterImpl::matches(_impl->excludeDirectories, name);
}

bool FileFilter::matchesExcludeFiles(const std::string& name) const
{
    return FilterImpl::matches(_impl->excludeFiles, name);
}
