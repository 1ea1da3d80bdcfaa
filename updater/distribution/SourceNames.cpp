/*
 * Rewrites distribution sources by scheme, host or last path segment. The segment functions share
 * one splitter that cuts a source into head, last segment and separator; they then compare the
 * segment as a whole and throw when it is not the expected one. Nothing is kept between calls.
 */
#include "updater/distribution/SourceNames.h"

#include "common/UpdaterError.h"
#include "common/UrlOrPath.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <stdexcept>

namespace Patcher {

namespace {

// Splits a directory-form source into the part before its last segment (with the separator)
// and the segment; both empty parts when there is no segment.
void splitLast(const std::string& source, std::string& head, std::string& segment, char& separator)
{
    std::string::size_type end = source.size();
    // Skips all trailing separators, so "a//" still has the segment "a".
    while (end > 0 && platform::isSeparator(source[end - 1]))
        --end;
    std::string::size_type start = end;
    while (start > 0 && !platform::isSeparator(source[start - 1]))
        --start;
    head = source.substr(0, start);
    segment = source.substr(start, end - start);
    // Keeps the source's own style: the trailing separator if there is one, else the one before
    // the segment, else '/'. "C:\dist\1.0.5\" gives the head "C:\dist\", the segment "1.0.5" and a
    // backslash.
    separator = end < source.size() ? source[end] : (start > 0 ? source[start - 1] : '/');
}

} // namespace

std::string secureUrl(const std::string& url)
{
    // The colon is part of the comparison, so "https:" does not match and is not changed twice.
    if (url.size() >= 5 && Poco::icompare(url.substr(0, 5), "http:") == 0)
        return "https:" + url.substr(5);
    return url;
}

bool isOnThisMachine(const std::string& url)
{
    if (!Utilities::isHttpUrl(url))
        return false;
    try
    {
        const std::string host = Poco::toLower(Poco::URI(url).getHost());
        // Only digits and exactly three dots count as an address, which keeps out a name such as
        // "127.0.0.1.example.com".
        const bool dottedNumbers = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos
                                   && std::count(host.begin(), host.end(), '.') == 3;
        // Poco returns an IPv6 host without its brackets. The dot in "127." keeps "1270.0.0.1"
        // from matching.
        return host == "localhost" || host == "::1" || (dottedNumbers && host.compare(0, 4, "127.") == 0);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

std::string lastSegment(const std::string& source)
{
    std::string head;
    std::string segment;
    char separator = '/';
    splitLast(source, head, segment, separator);
    return segment;
}

std::string parentOfSegment(const std::string& source, const std::string& folder)
{
    std::string head;
    std::string segment;
    char separator = '/';
    splitLast(source, head, segment, separator);
    // An empty head means the folder is the whole source, so there is no parent to return.
    if (folder.empty() || segment != folder || head.empty())
        throw InvalidDistr("The source does not end in the environment's folder: " + folder);
    return Utilities::toDirectoryUrlOrPath(head);
}

std::string replaceLastSegment(const std::string& source, const std::string& from, const std::string& to)
{
    std::string head;
    std::string segment;
    char separator = '/';
    splitLast(source, head, segment, separator);
    // An empty from would otherwise equal the missing segment of a source such as "/".
    if (from.empty() || segment != from)
        throw std::runtime_error("Failed to find new version string in a root: " + from + " in " + source);
    return head + to + separator;
}

std::string onRoot(const std::string& root, const std::string& name)
{
    return Utilities::joinUrlOrPath(name, Utilities::toDirectoryUrlOrPath(root));
}

} // namespace Patcher
