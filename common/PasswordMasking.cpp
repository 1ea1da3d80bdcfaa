// Masking of secrets before texts are logged. The texts are JSON messages (whose "data" may
// itself be a string holding JSON, so keys appear with escaped quotes at any depth) and
// command lines, so the scan works on the text rather than on a parsed document: each key
// that names a secret has its value hidden, whatever the escaping around it.
#include "common/Logging.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace common {
namespace {

// Matched anywhere inside a key, case-insensitively: "password", "userPassword", "new_password",
// "accessToken", "refresh_token", "--access-token".
const char* const kSecretWords[] = {"password", "token"};

struct Span
{
    std::size_t begin = 0;
    std::size_t end = 0;
    bool structured = false;
};

bool isKeyChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string asciiLower(const std::string& text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::size_t findSecretWord(const std::string& lower, std::size_t from, std::size_t& length)
{
    std::size_t best = std::string::npos;
    for (const char* word : kSecretWords) {
        const std::size_t at = lower.find(word, from);
        if (at < best) {
            best = at;
            length = std::char_traits<char>::length(word);
        }
    }
    return best;
}

// "-password x", "--access-token x", "/token x": options whose value follows a blank.
bool isOptionKey(const std::string& text, std::size_t keyStart)
{
    return text[keyStart] == '-' || (keyStart > 0 && text[keyStart - 1] == '/');
}

std::size_t backslashRunBefore(const std::string& text, std::size_t at, std::size_t floor)
{
    std::size_t run = 0;
    while (at > floor + run && text[at - run - 1] == '\\')
        ++run;
    return run;
}

// A string opened by `"` preceded by `escapes` backslashes (the quote of a JSON string held in
// a string held in ...). Inner quotes of such a string carry more backslashes than its own
// closing quote, so the first quote with exactly as many closes it; a string that never closes
// is masked to the end.
Span quotedValue(const std::string& text, std::size_t open, std::size_t escapes)
{
    const std::size_t begin = open + escapes + 1;
    std::size_t i = begin;
    while (i < text.size()) {
        if (escapes == 0 && text[i] == '\\') {
            i += 2;
            continue;
        }
        if (text[i] == '"' && (escapes == 0 || backslashRunBefore(text, i, begin) == escapes))
            return {begin, i - escapes, false};
        ++i;
    }
    return {begin, text.size(), false};
}

Span singleQuotedValue(const std::string& text, std::size_t open)
{
    const std::size_t close = text.find('\'', open + 1);
    return {open + 1, close == std::string::npos ? text.size() : close, false};
}

// An object or array under a secret key: everything up to its matching bracket.
Span structuredValue(const std::string& text, std::size_t open)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == '"') {
            inString = !inString;
        } else if (!inString && (c == '{' || c == '[')) {
            ++depth;
        } else if (!inString && (c == '}' || c == ']') && --depth == 0) {
            return {open + 1, i, true};
        }
    }
    return {open + 1, text.size(), true};
}

Span bareValue(const std::string& text, std::size_t begin)
{
    std::size_t i = begin;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '}' || c == ']' || c == '&'
            || c == ';' || c == '"' || (c == '\\' && i + 1 < text.size() && text[i + 1] == '"'))
            break;
        ++i;
    }
    return {begin, i, false};
}

Span valueAt(const std::string& text, std::size_t at)
{
    std::size_t escapes = 0;
    while (at + escapes < text.size() && text[at + escapes] == '\\')
        ++escapes;
    if (at + escapes < text.size() && text[at + escapes] == '"')
        return quotedValue(text, at, escapes);
    if (text[at] == '\'')
        return singleQuotedValue(text, at);
    if (text[at] == '{' || text[at] == '[')
        return structuredValue(text, at);
    return bareValue(text, at);
}

// The value that belongs to the key text[keyStart, keyEnd): after the key's closing quotes
// (at any escaping depth), a ':' or '=' or, for an option, a blank.
std::optional<Span> secretValue(const std::string& text, std::size_t keyStart, std::size_t keyEnd)
{
    std::size_t i = keyEnd;
    while (i < text.size() && (text[i] == '"' || text[i] == '\\' || text[i] == '\''))
        ++i;
    const bool quotedKey = i > keyEnd;
    const std::size_t afterKey = i;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
        ++i;
        while (i < text.size() && isBlank(text[i]))
            ++i;
    } else if (quotedKey || i == afterKey || !isOptionKey(text, keyStart)) {
        return std::nullopt;
    }
    if (i >= text.size())
        return std::nullopt;
    return valueAt(text, i);
}

void appendMasked(std::string& out, const std::string& text, const Span& span)
{
    for (std::size_t i = span.begin; i < span.end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80)
            continue; // one '*' per character, not per byte
        if (span.structured && (std::strchr("{}[],:\"\\", c) != nullptr || std::isspace(c)))
            out += static_cast<char>(c);
        else
            out += '*';
    }
}

} // namespace

std::string maskPasswords(const std::string& text)
{
    const std::string lower = asciiLower(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t from = 0;
    std::size_t length = 0;
    for (std::size_t at; (at = findSecretWord(lower, from, length)) != std::string::npos;) {
        std::size_t keyStart = at;
        while (keyStart > 0 && isKeyChar(text[keyStart - 1]))
            --keyStart;
        std::size_t keyEnd = at + length;
        while (keyEnd < text.size() && isKeyChar(text[keyEnd]))
            ++keyEnd;
        const std::optional<Span> value = secretValue(text, keyStart, keyEnd);
        if (!value) {
            from = keyEnd;
            continue;
        }
        out.append(text, copied, value->begin - copied);
        appendMasked(out, text, *value);
        copied = value->end;
        from = std::max(value->end, keyEnd);
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace common
