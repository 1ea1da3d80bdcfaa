#include "skin/CommandLineQuote.h"

namespace skin {

namespace {

bool needsQuotes(std::u16string_view argument)
{
    return argument.empty() || argument.find_first_of(u" \t\n\v\"") != std::u16string_view::npos;
}

} // namespace

std::u16string quoteArgument(std::u16string_view argument)
{
    if (!needsQuotes(argument))
        return std::u16string(argument);
    std::u16string quoted = u"\"";
    std::size_t backslashes = 0;
    for (const char16_t c : argument)
    {
        if (c == u'\\')
        {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote itself is escaped.
        const std::size_t count = c == u'"' ? backslashes * 2 + 1 : backslashes;
        quoted.append(count, u'\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(backslashes * 2, u'\\'); // they stand before the closing quote
    quoted += u'"';
    return quoted;
}

} // namespace skin
