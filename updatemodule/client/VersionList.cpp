/*
 * Turns a text stream into a map from case-insensitive keys to versions. parseVersionList pulls
 * bounded pieces with nextLine, passes each to versionListTokens, and decides by the number of
 * tokens whether to skip the line, store a pair or give up. Nothing is kept between calls except
 * the stream's position and the caller's map.
 */
#include "updatemodule/client/VersionList.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <cctype>

namespace updateclient {

namespace {

constexpr std::size_t kLineBytes = 1024;
constexpr int kMostLines = 2001;

bool isBlank(char c)
{
    // std::isspace is undefined for negative values other than EOF, so bytes above 0x7F need the
    // cast where char is signed.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The next line: up to and including a line feed, or 1024 bytes. False at the end.
bool nextLine(std::istream& in, std::string& line)
{
    line.clear();
    char c = 0;
    // The size is tested first: at the limit no further character is taken, and the rest of a long
    // line stays for the next call.
    while (line.size() < kLineBytes && in.get(c))
    {
        line += c;
        if (c == '\n')
            break;
    }
    return !line.empty();
}

} // namespace

bool NoCaseLess::operator()(const std::string& left, const std::string& right) const
{
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return platform::asciiLower(a) < platform::asciiLower(b);
    });
}

std::vector<std::string> versionListTokens(const std::string& line)
{
    std::vector<std::string> tokens;
    std::size_t at = 0;
    while (at < line.size())
    {
        if (isBlank(line[at]))
        {
            ++at;
            continue;
        }
        if (line[at] == '"')
        {
            const std::size_t close = line.find('"', at + 1);
            if (close == std::string::npos)
            {
                tokens.push_back(line.substr(at));
                break;
            }
            tokens.push_back(line.substr(at + 1, close - at - 1));
            // No blank is needed after the closing quote, so "a"b gives a and b.
            at = close + 1;
            continue;
        }
        const std::size_t end =
            std::find_if(line.begin() + static_cast<std::ptrdiff_t>(at), line.end(), isBlank) - line.begin();
        tokens.push_back(line.substr(at, end - at));
        at = end;
    }
    // Quotes are already stripped here, so a quoted first token that begins with # drops the line
    // too.
    if (!tokens.empty() && !tokens.front().empty() && tokens.front()[0] == '#')
        tokens.clear();
    return tokens;
}

bool parseVersionList(std::istream& in, VersionList& list)
{
    list.clear();
    std::string line;
    // Blank and comment lines use up the count as well, and a line of 2500 bytes uses three.
    for (int read = 0; read < kMostLines && nextLine(in, line); ++read)
    {
        const std::vector<std::string> tokens = versionListTokens(line);
        if (tokens.empty())
            continue;
        if (tokens.size() != 2)
        {
            list.clear();
            break;
        }
        list.emplace(tokens[0], tokens[1]);
    }
    return !list.empty();
}

} // namespace updateclient
