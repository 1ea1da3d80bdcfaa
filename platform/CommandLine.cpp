/*
 * Splits a command line in two stages, because the program name and the arguments treat quotes and
 * backslashes differently. splitCommandLine skips leading blanks, lets splitProgramName cut off
 * the name, and hands the raw rest to splitArguments, which calls readArgument once per argument.
 * Positions are byte indexes that move forward only.
 */
#include "platform/CommandLine.h"

namespace platform {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::size_t skipBlanks(const std::string& text, std::size_t at)
{
    while (at < text.size() && isBlank(text[at]))
        ++at;
    return at;
}

// Reads one argument starting at `at` (not a blank); returns the index after it.
std::size_t readArgument(const std::string& text, std::size_t at, std::string& argument)
{
    bool quoted = false;
    while (at < text.size())
    {
        std::size_t backslashes = 0;
        while (at < text.size() && text[at] == '\\')
        {
            ++backslashes;
            ++at;
        }
        if (at < text.size() && text[at] == '"')
        {
            // Three backslashes before a quote give one backslash (3 / 2) and, as 3 is odd, a
            // literal quote.
            argument.append(backslashes / 2, '\\');
            if (backslashes % 2 == 1)
            {
                argument += '"';
            }
            else if (quoted && at + 1 < text.size() && text[at + 1] == '"')
            {
                // The quoted part stays open: this step passes the first quote of the pair and the
                // shared one below passes the second.
                argument += '"';
                ++at;
            }
            else
            {
                quoted = !quoted;
            }
            ++at;
            continue;
        }
        // Added before the end is tested, so backslashes that close the text or stand before a
        // blank are kept.
        argument.append(backslashes, '\\');
        if (at >= text.size() || (!quoted && isBlank(text[at])))
            break;
        argument += text[at];
        ++at;
    }
    return at;
}

} // namespace

CommandLineHead splitProgramName(const std::string& commandLine)
{
    CommandLineHead head;
    bool quoted = false;
    std::size_t at = 0;
    for (; at < commandLine.size(); ++at)
    {
        const char c = commandLine[at];
        if (c == '"')
        {
            quoted = !quoted;
        }
        else if (!quoted && isBlank(c))
        {
            break;
        }
        else
        {
            head.program += c;
        }
    }
    head.unterminatedQuote = quoted;
    if (at < commandLine.size())
        ++at; // the one blank or tab that ends the program name
    head.rest = commandLine.substr(at);
    return head;
}

std::vector<std::string> splitArguments(const std::string& text)
{
    std::vector<std::string> arguments;
    std::size_t at = skipBlanks(text, 0);
    while (at < text.size())
    {
        std::string argument;
        at = readArgument(text, at, argument);
        // Pushed even when empty, since "" is an argument of its own.
        arguments.push_back(std::move(argument));
        at = skipBlanks(text, at);
    }
    return arguments;
}

std::vector<std::string> splitCommandLine(const std::string& commandLine)
{
    const std::size_t start = skipBlanks(commandLine, 0);
    if (start >= commandLine.size())
        return {};
    // The leading blanks must be gone by now, or splitProgramName would stop at once with an empty
    // name.
    CommandLineHead head = splitProgramName(commandLine.substr(start));
    std::vector<std::string> arguments = splitArguments(head.rest);
    arguments.insert(arguments.begin(), std::move(head.program));
    return arguments;
}

} // namespace platform
