/*
 * Works on a trimmed copy and rebuilds the path part by part; each failure returns the initial,
 * invalid result with an empty normal form.
 */
#include "skin/PathRule.h"

namespace skin {

namespace {

// Strips spaces only; tabs and other white space stay.
std::u16string_view removeBlanks(std::u16string_view text)
{
    while (!text.empty() && text.front() == u' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == u' ')
        text.remove_suffix(1);
    return text;
}

bool isDriveLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isValidPart(std::u16string_view part)
{
    // The last-character test also refuses "." and "..", so no relative step gets through.
    if (part.empty() || part.back() == u'.')
        return false;
    return part.find_first_of(u"\\/:*\"<>") == std::u16string_view::npos;
}

} // namespace

PathCheck isValidPathRule(std::u16string_view path)
{
    PathCheck result;
    if (path.size() >= pathBufferSize)
        return result;
    std::u16string work(removeBlanks(path));
    for (char16_t& c : work)
        if (c == u'/')
            c = u'\\';
    // The size is tested first, which keeps the three index reads in range.
    if (work.size() < 3 || !isDriveLetter(work[0]) || work[1] != u':' || work[2] != u'\\')
        return result;

    std::u16string normalised{work[0], u':'};
    std::u16string_view rest = std::u16string_view(work).substr(3);
    while (!rest.empty())
    {
        std::size_t end = rest.find(u'\\');
        std::u16string_view part = rest.substr(0, end);
        // The npos case needs its own branch: npos + 1 wraps to 0, and the same part would be read
        // forever.
        rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
        if (part.empty())
            continue; // a run of separators counts as one
        if (!isValidPart(part))
            return result;
        // The separator goes before each part, so a trailing one in the input disappears.
        normalised += u'\\';
        normalised += part;
    }
    result.valid = true;
    result.normalised = std::move(normalised);
    return result;
}

} // namespace skin
