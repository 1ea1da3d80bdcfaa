/*
 * Joins names onto URLs or folders, in a lenient and a strict way. The lenient joins turn the text
 * to '/' separators, split it into a root and a rest, resolve "." and ".." in the rest alone, and
 * put the backslashes back for Windows paths. The strict join resolves nothing: it refuses a name
 * with ".." or ':' and appends the remaining components one by one. All of it is work on text; the
 * disc is never consulted.
 */
#include "common/UrlOrPath.h"

#include "common/UpdaterError.h"
#include "platform/AsciiText.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace Utilities {
namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    // The length check must come first, as std::equal reads as many characters of the text as the
    // prefix has.
    if (text.size() < prefix.size())
        return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return platform::asciiLower(a) == platform::asciiLower(b); });
}

bool hasDrive(const std::string& text)
{
    // The cast matters: isalpha is undefined for negative values, which UTF-8 bytes have where
    // char is signed.
    return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// A drive alone is enough, so "c:x" counts as absolute although no separator follows the colon.
bool isAbsolutePath(const std::string& text)
{
    return (!text.empty() && platform::isSeparator(text[0])) || hasDrive(text);
}

std::string withForwardSlashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Gives one segment more than there are '/', empty ones included: "a/" gives "a" and "", and an
// empty text gives one empty segment. The result is thus never empty, which normalise() needs for
// its back().
std::vector<std::string> splitSegments(const std::string& text)
{
    std::vector<std::string> segments;
    std::string::size_type begin = 0;
    while (begin <= text.size())
    {
        std::string::size_type end = text.find('/', begin);
        if (end == std::string::npos)
            end = text.size();
        segments.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return segments;
}

// A path split into the part that ".." never climbs above and the rest, '/' separators.
struct RootedPath
{
    std::string root; // "C:/", "//server/share/", "/", "scheme://host/" or "" (relative)
    std::string rest;
};

RootedPath splitUrl(const std::string& url)
{
    const std::string::size_type authority = url.find("://") + 3;
    const std::string::size_type slash = url.find('/', authority);
    if (slash == std::string::npos)
        return {url + "/", ""};
    return {url.substr(0, slash + 1), url.substr(slash + 1)};
}

// Expects '/' separators only. Every root returned ends in '/', or is empty for a relative path.
RootedPath splitFolder(const std::string& path)
{
    if (hasDrive(path))
    {
        // "C:" and "C:x" have no separator to skip, yet the root still becomes "C:/".
        const std::string::size_type skip = path.size() > 2 && path[2] == '/' ? 3 : 2;
        return {path.substr(0, 2) + "/", path.substr(skip)};
    }
    if (path.compare(0, 2, "//") == 0)
    {
        // "//server/share" stays whole.
        std::string::size_type end = path.find('/', 2);
        // The first search ended the server name, this one ends the share name.
        if (end != std::string::npos)
            end = path.find('/', end + 1);
        if (end == std::string::npos)
            return {path + "/", ""};
        return {path.substr(0, end + 1), path.substr(end + 1)};
    }
    if (!path.empty() && path[0] == '/')
        return {"/", path.substr(1)};
    return {"", path};
}

// Resolves "." and ".." of the rest; keeps a trailing '/' where the text asks for a folder.
std::string normalise(const RootedPath& path)
{
    std::vector<std::string> kept;
    const std::vector<std::string> segments = splitSegments(path.rest);
    for (const std::string& segment : segments)
    {
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..")
        {
            // A ".." removes the last kept name. With none left it is dropped below a root, but
            // kept in a relative path, where it still means something: "../x" stays "../x".
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (path.root.empty())
                kept.push_back(segment);
            continue;
        }
        kept.push_back(segment);
    }
    std::string result = path.root;
    for (std::size_t i = 0; i < kept.size(); ++i)
        result += (i == 0 ? "" : "/") + kept[i];
    const std::string& last = segments.back();
    const bool folderForm = last.empty() || last == "." || last == "..";
    // With nothing kept, the root already ends in '/', and a relative result must stay empty or it
    // would turn into "/".
    if (folderForm && !kept.empty())
        result += '/';
    return result;
}

std::string inFolderForm(std::string path, bool hostForm)
{
    if (!hostForm)
        std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string appendName(const std::string& rest, const std::string& name)
{
    if (rest.empty() || rest.back() == '/')
        return rest + name;
    return rest + "/" + name;
}

// Keeps a message on one line whatever the name holds; bytes from 0x80 up pass, so UTF-8 names
// stay readable.
std::string printable(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return result;
}

} // namespace

bool isHttpUrl(const std::string& text)
{
    return startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://");
}

std::string joinUrlOrPath(const std::string& name, const std::string& base)
{
    if (isHttpUrl(name) || isAbsolutePath(name))
        return name;
    const std::string relative = withForwardSlashes(name);
    if (isHttpUrl(base))
    {
        RootedPath url = splitUrl(withForwardSlashes(base));
        // The name is appended before resolving, so its ".." can climb through the base's path,
        // but not past the host.
        url.rest = appendName(url.rest, relative);
        return normalise(url);
    }
    // Must be read from the base as given: after the change of separators "\\server\share" would
    // begin with '/' as well and pass for a host path.
    const bool hostForm = !base.empty() && base[0] == '/';
    RootedPath folder = splitFolder(withForwardSlashes(base));
    folder.rest = appendName(folder.rest, relative);
    return inFolderForm(normalise(folder), hostForm);
}

std::string toDirectoryUrlOrPath(const std::string& text)
{
    if (isHttpUrl(text))
    {
        std::string url = withForwardSlashes(text);
        if (url.back() != '/')
            url += '/';
        return url;
    }
    if (text.empty())
        return text;
    const bool hostForm = text[0] == '/';
    std::string folder = normalise(splitFolder(withForwardSlashes(text)));
    if (folder.back() != '/')
        folder += '/';
    return inFolderForm(folder, hostForm);
}

bool isSafeRelativeName(const std::string& name)
{
    if (name.empty() || platform::isSeparator(name[0]))
        return false;
    // Refusing every ':' covers drives as well as names like "a:stream".
    for (char c : name)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ':')
            return false;
    }
    bool hasComponent = false;
    for (const std::string& segment : splitSegments(withForwardSlashes(name)))
    {
        // Refused even where it would resolve inside the folder, as in "a/../b".
        if (segment == "..")
            return false;
        if (!segment.empty() && segment != ".")
            hasComponent = true;
    }
    // Names such as "./." would mean the folder itself, not something in it.
    return hasComponent;
}

std::string joinCheckedPath(const std::string& folder, const std::string& name)
{
    if (!isSafeRelativeName(name))
        throw InvalidDistr("Unsafe name '" + printable(name) + "'");
    const char separator = !folder.empty() && folder[0] == '/' ? '/' : '\\';
    std::string result = folder;
    // Trailing separators go, so that exactly one is put before each component; a lone "/" stays,
    // or the root would be lost.
    while (!result.empty() && platform::isSeparator(result.back()) && result.size() > 1)
        result.pop_back();
    const std::string prefix = result;
    for (const std::string& segment : splitSegments(withForwardSlashes(name)))
    {
        if (segment.empty() || segment == ".")
            continue;
        if (!result.empty() && !platform::isSeparator(result.back()))
            result += separator;
        result += segment;
    }
    // Belt and braces: what was built must lie below the folder.
    if (result.size() <= prefix.size() || result.compare(0, prefix.size(), prefix) != 0)
        throw InvalidDistr("Unsafe name '" + printable(name) + "'");
    return result;
}

} // namespace Utilities
