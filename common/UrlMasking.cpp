#include "common/UrlMasking.h"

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
    for (std::size_t question = text.find('?'); question != std::string::npos; question = text.find('?', question + 1))
    {
        if (question < copied)
            continue;
        std::size_t start = question;
        while (start > copied && !endsWord(text[start - 1]))
            --start;
        std::size_t end = question + 1;
        while (end < text.size() && !endsQuery(text, end))
            ++end;
        // A '?' that ends a sentence or follows no path is left alone.
        if (end == question + 1 || text.find_first_of("/\\.", start) >= question)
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
