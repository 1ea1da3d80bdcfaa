/*
 * Splits the launcher's raw command line into a target and its arguments, and resolves Windows
 * paths as plain text. The program name is taken off first, and its file name decides how the rest
 * is read: kept whole as one argument, or split into words twice. Path handling cuts the text at
 * backslashes and joins the components again without asking the file system, so it doesn't matter
 * whether a path exists.
 */
#include "launcher/LauncherCommandLine.h"

#include "platform/AsciiText.h"
#include "platform/CommandLine.h"
#include "platform/ModulePath.h"

#include <algorithm>

namespace launcher {
namespace {

// A leading backslash gives an empty first part, while a trailing one gives none: "\a\b\" becomes
// "", "a", "b". normalizePath needs that empty part to rebuild the leading backslash.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= path.size())
    {
        const std::size_t end = path.find('\\', begin);
        if (end == std::string::npos)
        {
            if (begin < path.size())
                parts.push_back(path.substr(begin));
            break;
        }
        parts.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

std::string slashesAsBackslashes(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    std::string single;
    for (char c : path)
    {
        // Compares with the last character kept, so a run of any length shrinks to one backslash,
        // also at the start of a network path.
        if (c != '\\' || single.empty() || single.back() != '\\')
            single += c;
    }
    return single;
}

std::string fileNameOf(const std::string& path)
{
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

} // namespace

bool usesQuotedForm(const std::string& target)
{
    const std::string name = platform::asciiLower(fileNameOf(target));
    return name == "zelvo-ui.exe" || name == "zelvo-ui";
}

std::string unquote(std::string text)
{
    if (!text.empty() && text.front() == '"')
        text.erase(0, 1);
    // The text is tested for emptiness again because a lone double quote is already used up by the
    // step above.
    if (!text.empty() && text.back() == '"')
        text.pop_back();
    return text;
}

std::optional<LauncherCommand> parseLauncherCommandLine(const std::string& raw)
{
    const platform::CommandLineHead head = platform::splitProgramName(raw);
    LauncherCommand command;
    command.target = head.program;
    if (usesQuotedForm(head.program))
    {
        if (head.unterminatedQuote)
            return std::nullopt;
        command.parameters = unquote(head.rest);
        // An empty rest adds nothing, so the target isn't started with an empty argument.
        if (!command.parameters.empty())
            command.arguments.push_back(command.parameters);
        return command;
    }
    // No quotes are added back: a quoted element with blanks reaches the target as words.
    const std::vector<std::string> elements = platform::splitArguments(head.rest);
    for (std::size_t i = 0; i < elements.size(); ++i)
        command.parameters += (i == 0 ? "" : " ") + elements[i];
    // A quote that was escaped in the first split acts as a real quote here: a\"b "c d" is joined
    // to a"b c d, which ends as the single argument ab c d.
    command.arguments = platform::splitArguments(command.parameters);
    return command;
}

std::string normalizePath(std::string path, const std::string& launcherDirectory)
{
    const std::vector<std::string> parts = components(slashesAsBackslashes(path));
    const std::vector<std::string> launcherParts = components(slashesAsBackslashes(launcherDirectory));
    std::vector<std::string> result;
    for (const std::string& part : parts)
    {
        if (part == ".")
            continue;
        if (part == "..")
        {
            // The launcher's folder stands in for the missing parent: "..\t.exe" against
            // "D:\z\bin\" loads D:, z, bin, drops bin and gives "D:\z\t.exe".
            if (result.empty())
                result = launcherParts;
            if (!result.empty())
                result.pop_back();
            continue;
        }
        result.push_back(part);
    }
    std::string joined;
    for (std::size_t i = 0; i < result.size(); ++i)
    {
        if (i > 0)
            joined += '\\';
        joined += result[i];
    }
    // Only a path that began with a backslash still does so here. The launcher's first component
    // is its drive, so "\x.exe" becomes "D:\x.exe"; without a launcher folder the path stays as it
    // is.
    if (!joined.empty() && joined.front() == '\\' && !launcherParts.empty())
        joined = launcherParts.front() + joined;
    return joined;
}

std::string getLauncherDirectory()
{
    const std::string module = platform::getModuleFileName();
    const std::size_t cut = module.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : module.substr(0, cut + 1);
}

} // namespace launcher
