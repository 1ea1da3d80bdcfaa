#include "common/UrlMasking.h"

#include <algorithm>
#include <cstring>

namespace common {
namespace {

bool endsWord(char c)
{
    return std::strchr(" \t\r\n\"'<(", c) != nullptr;
}

// A comma belongs to a query unless a blank follows it, as in "f(url?q, 0)".
bool endsQuery(const std::string& text, std::size_t at)
{
    const char c = text[at];
    if (c == ',')
        return at + 1 < text.size() && text[at + 1] == ' ';
    return std::strchr(" \t\r\n\"'\\<>)", c) != nullptr;
}

bool isPathCharacter(char c)
{
    return c == '/' || c == '\\' || c == '.';
}

} // namespace

std::string maskQuery(const std::string& urlOrTarget)
{
    const auto question = urlOrTarget.find('?');
    if (question == std::string::npos)
        return urlOrTarget;
    const auto hash = urlOrTarget.find('#', question);
    std::string masked = urlOrTarget.substr(0, question) + "?***";
    if (hash != std::string::npos)
        masked += urlOrTarget.substr(hash);
    return masked;
}

std::string maskUrlQueries(const std::string& text)
{
    std::string out;
    std::size_t copied = 0;
    // What the scans learnt so far, so that a line full of '?' is still looked at once: the word
    // breaks and path characters before `scanned`, and the end of the last query scanned.
    std::size_t scanned = 0;
    std::size_t wordStart = 0;
    std::size_t lastPath = std::string::npos;
    std::size_t queryEnd = 0;
    for (std::size_t question = text.find('?'); question != std::string::npos; question = text.find('?', question + 1))
    {
        if (question < copied)
            continue;
        for (; scanned < question; ++scanned)
        {
            if (endsWord(text[scanned]))
                wordStart = scanned + 1;
            if (isPathCharacter(text[scanned]))
                lastPath = scanned;
        }
        const std::size_t start = std::max(copied, wordStart);
        if (question >= queryEnd)
        {
            queryEnd = question + 1;
            while (queryEnd < text.size() && !endsQuery(text, queryEnd))
                ++queryEnd;
        }
        const std::size_t end = queryEnd;
        // A '?' that ends a sentence or follows no path is left alone.
        if (end == question + 1 || lastPath == std::string::npos || lastPath < start)
            continue;
        out.append(text, copied, start - copied);
        out += maskQuery(text.substr(start, end - start));
        copied = end;
    }
    if (copied == 0)
        return text;
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace common
