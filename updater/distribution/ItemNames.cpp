/*
 * Decides whether a name, hash or version from outside may be used, first by its text and then,
 * for paths, by the links on the disc. The yes-or-no functions only answer; the check functions
 * turn a false answer into InvalidDistr with a printable copy of the text. joinInsideFolder runs
 * the stages in order: the text check, the join, then a walk over the existing components that
 * resolves each symbolic link.
 */
#include "updater/distribution/ItemNames.h"

#include "common/UpdaterError.h"
#include "common/UrlOrPath.h"
#include "platform/Paths.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace Patcher {
namespace {

namespace fs = std::filesystem;

bool isControl(char c)
{
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20
    // without the cast.
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool isComponentSafe(const std::string& component)
{
    return !component.empty() && component != "." && component != "..";
}

// True when path is the folder or lies below it, both canonical.
bool liesInside(const fs::path& path, const fs::path& folder)
{
    // Compared component by component, not as text, so "/game2" does not count as inside "/game".
    auto inner = path.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner)
    {
        if (inner == path.end() || *inner != *outer)
            return false;
    }
    return true;
}

void refuseEscape(const std::string& name)
{
    throw InvalidDistr("Path leaves the folder: '" + printableName(name) + "'");
}

// Walks the existing components below the folder; each symbolic link must resolve inside it.
void checkLinksStayInside(const std::string& hostFolder, const std::string& hostItem, const std::string& name)
{
    std::error_code error;
    // The folder may itself be reached through a link, so it is resolved too before link targets
    // are compared with it.
    const fs::path folder = fs::canonical(hostFolder, error);
    if (error)
        return;
    const fs::path item(hostItem);
    const fs::path given(hostFolder);
    fs::path current = given;
    auto component = item.begin();
    // Skips the folder's own components; links on the way to the folder are not judged.
    for (auto skip = given.begin(); skip != given.end() && component != item.end(); ++skip)
        ++component;
    for (; component != item.end(); ++component)
    {
        current /= *component;
        struct stat info
        {};
        // The walk ends at the first component that lstat cannot read, such as one not created
        // yet.
        if (::lstat(current.c_str(), &info) != 0)
            return;
        if (!S_ISLNK(info.st_mode))
            continue;
        const fs::path target = fs::canonical(current, error);
        // A dangling link sets error and is refused, since where it would lead cannot be checked.
        if (error || !liesInside(target, folder))
            refuseEscape(name);
    }
}

} // namespace

bool isSafeItemName(const std::string& name)
{
    if (name.empty() || platform::isSeparator(name.front()))
        return false;
    std::string component;
    for (char c : name)
    {
        if (isControl(c) || c == ':')
            return false;
        if (platform::isSeparator(c))
        {
            if (!isComponentSafe(component))
                return false;
            component.clear();
        }
        else
        {
            component += c;
        }
    }
    // The last component has no separator after it; a name ending in a separator leaves it empty
    // and fails here.
    return isComponentSafe(component);
}

bool isSha1Text(const std::string& text)
{
    if (text.size() != 40)
        return false;
    for (char c : text)
    {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool isSafeVersion(const std::string& version)
{
    // An empty version passes, unlike an empty item name.
    if (version == "." || version == "..")
        return false;
    for (char c : version)
    {
        if (isControl(c) || platform::isSeparator(c) || c == ':')
            return false;
    }
    return true;
}

void checkItemName(const std::string& name, const std::string& what)
{
    if (!isSafeItemName(name))
        throw InvalidDistr("Unsafe " + what + " '" + printableName(name) + "'");
}

void checkSha1Text(const std::string& text)
{
    if (!isSha1Text(text))
        throw InvalidDistr("Invalid SHA-1 '" + printableName(text) + "'");
}

void checkVersion(const std::string& version)
{
    if (!isSafeVersion(version))
        throw InvalidDistr("Invalid version '" + printableName(version) + "'");
}

std::string printableName(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
    {
        if (isControl(c))
            c = '?';
    }
    return result;
}

std::string joinInsideFolder(const std::string& folder, const std::string& name)
{
    checkItemName(name);
    const std::string joined = Utilities::joinCheckedPath(folder, name);
    checkLinksStayInside(platform::hostPath(folder), platform::hostPath(joined), name);
    return joined;
}

} // namespace Patcher
