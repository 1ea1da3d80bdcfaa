// Masking of secrets before texts are logged or sent out. A text that parses as JSON is masked
// through the parser, so that a key is judged by the name the reader sees (escapes decoded,
// comments and line ends skipped); other texts (command lines, broken JSON, queries) are
// scanned as text: each key that names a secret has its value hidden, whatever the escaping
// around it.
#include "common/PasswordMasking.h"
#include "platform/AsciiText.h"

#include "common/UrlMasking.h"

#include <json/json.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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

// Line ends count: a reader takes "password"\r\n:"x" as one member.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where a needle next occurs at or after a position, remembered from the last search: the
// searches of one text go forward, so a line full of keys looks at each character a bounded
// number of times, not once per key.
class NextOccurrence
{
public:
    NextOccurrence(const std::string& text, std::string needle) : text_(text), needle_(std::move(needle)) {}

    std::size_t from(std::size_t position)
    {
        if (searched_ == std::string::npos || position < searched_
            || (found_ != std::string::npos && position > found_))
            found_ = text_.find(needle_, position);
        searched_ = position;
        return found_;
    }

private:
    const std::string& text_;
    const std::string needle_;
    std::size_t searched_ = std::string::npos;
    std::size_t found_ = std::string::npos;
};

// The ends of the comments a JSON reader skips, for one text.
struct CommentEnds
{
    explicit CommentEnds(const std::string& text) : block(text, "*/"), line(text, "\n") {}
    NextOccurrence block;
    NextOccurrence line;
};

// Blanks and, after a quoted key, the comments a JSON reader skips ("/* */", "//" to the line
// end); a comment that never ends runs to the end of the text.
std::size_t skipGap(const std::string& text, std::size_t i, bool comments, CommentEnds& ends)
{
    while (i < text.size())
    {
        if (isBlank(text[i]))
        {
            ++i;
        }
        else if (comments && text.compare(i, 2, "/*") == 0)
        {
            const std::size_t end = ends.block.from(i + 2);
            i = end == std::string::npos ? text.size() : end + 2;
        }
        else if (comments && text.compare(i, 2, "//") == 0)
        {
            const std::size_t end = ends.line.from(i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
        }
        else
        {
            break;
        }
    }
    return i;
}

// The first secret word at or after a position, with its length.
class SecretWords
{
public:
    explicit SecretWords(const std::string& lower)
    {
        for (const char* word : kSecretWords)
            next_.emplace_back(lower, word);
    }

    std::size_t find(std::size_t from, std::size_t& length)
    {
        std::size_t best = std::string::npos;
        for (std::size_t k = 0; k < next_.size(); ++k)
        {
            const std::size_t at = next_[k].from(from);
            if (at < best)
            {
                best = at;
                length = std::char_traits<char>::length(kSecretWords[k]);
            }
        }
        return best;
    }

private:
    std::vector<NextOccurrence> next_;
};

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
    while (i < text.size())
    {
        if (escapes == 0 && text[i] == '\\')
        {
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
    for (std::size_t i = open; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '\\')
        {
            ++i;
        }
        else if (c == '"')
        {
            inString = !inString;
        }
        else if (!inString && (c == '{' || c == '['))
        {
            ++depth;
        }
        else if (!inString && (c == '}' || c == ']') && --depth == 0)
        {
            return {open + 1, i, true};
        }
    }
    return {open + 1, text.size(), true};
}

Span bareValue(const std::string& text, std::size_t begin)
{
    std::size_t i = begin;
    while (i < text.size())
    {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '}' || c == ']' || c == '&' || c == ';'
            || c == '"' || (c == '\\' && i + 1 < text.size() && text[i + 1] == '"'))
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
std::optional<Span> secretValue(const std::string& text, std::size_t keyStart, std::size_t keyEnd, CommentEnds& ends)
{
    std::size_t i = keyEnd;
    while (i < text.size() && (text[i] == '"' || text[i] == '\\' || text[i] == '\''))
        ++i;
    const bool quotedKey = i > keyEnd;
    const std::size_t afterKey = i;
    i = skipGap(text, i, quotedKey, ends);
    if (i < text.size() && (text[i] == ':' || text[i] == '='))
    {
        i = skipGap(text, i + 1, quotedKey, ends);
    }
    else if (quotedKey || i == afterKey || !isOptionKey(text, keyStart))
    {
        return std::nullopt;
    }
    if (i >= text.size())
        return std::nullopt;
    return valueAt(text, i);
}

void appendMasked(std::string& out, const std::string& text, const Span& span)
{
    for (std::size_t i = span.begin; i < span.end; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80)
            continue; // one '*' per character, not per byte
        if (span.structured && (std::strchr("{}[],:\"\\", c) != nullptr || std::isspace(c)))
            out += static_cast<char>(c);
        else
            out += '*';
    }
}

bool isHex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// "\u0077" (behind any number of backslashes, as in JSON held in strings) of a letter, digit,
// '_' or '-' decoded, so that an escaped key name shows its secret word to the scan. Other
// escapes stay, so that quotes keep their meaning.
std::string decodeNameEscapes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size())
    {
        std::size_t u = i;
        while (u < text.size() && text[u] == '\\')
            ++u;
        if (u > i && u + 5 <= text.size() && text[u] == 'u' && isHex(text[u + 1]) && isHex(text[u + 2])
            && isHex(text[u + 3]) && isHex(text[u + 4]))
        {
            const unsigned long code = std::stoul(text.substr(u + 1, 4), nullptr, 16);
            if (code < 0x80 && isKeyChar(static_cast<char>(code)))
            {
                out += static_cast<char>(code);
                i = u + 5;
                continue;
            }
        }
        if (u > i)
        {
            out.append(text, i, u - i);
            i = u;
        }
        else
        {
            out += text[i++];
        }
    }
    return out;
}

std::string maskByPatterns(const std::string& original)
{
    const std::string text = original.find("\\u") == std::string::npos ? original : decodeNameEscapes(original);
    const std::string lower = platform::asciiLower(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t from = 0;
    std::size_t length = 0;
    SecretWords words(lower);
    CommentEnds ends(text);
    for (std::size_t at; (at = words.find(from, length)) != std::string::npos;)
    {
        std::size_t keyStart = at;
        while (keyStart > 0 && isKeyChar(text[keyStart - 1]))
            --keyStart;
        std::size_t keyEnd = at + length;
        while (keyEnd < text.size() && isKeyChar(text[keyEnd]))
            ++keyEnd;
        const std::optional<Span> value = secretValue(text, keyStart, keyEnd, ends);
        if (!value)
        {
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

// word is lower-case ASCII letters; "| 0x20" lowers exactly the ASCII letters among the
// bytes that could match it.
bool equalsIgnoringCase(const std::string& text, std::size_t at, const char* word) noexcept
{
    for (std::size_t k = 0; word[k] != '\0'; ++k)
    {
        if (at + k >= text.size()
            || (static_cast<unsigned char>(text[at + k]) | 0x20) != static_cast<unsigned char>(word[k]))
            return false;
    }
    return true;
}

// The bytes the scan stops at; built at compile time, so that lines logged by static
// initialisers are masked too.
constexpr std::array<bool, 256> stopBytes()
{
    std::array<bool, 256> stop{};
    for (const unsigned char c : {'p', 'P', 't', 'T', '\\', '?'})
        stop[c] = true;
    return stop;
}

constexpr std::array<bool, 256> kStopBytes = stopBytes();

struct Findings
{
    bool secret = false;
    bool query = false;
};

// One pass without allocation: a secret word in any case, a "\u" escape that may spell one,
// and (when asked) a '?'.
Findings scan(const std::string& text, bool lookForQuery) noexcept
{
    Findings found;
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size && !found.secret; ++i)
    {
        while (i < size && !kStopBytes[static_cast<unsigned char>(text[i])])
            ++i;
        if (i == size)
            break;
        switch (text[i])
        {
        case 'p':
        case 'P':
            found.secret = equalsIgnoringCase(text, i, "password");
            break;
        case 't':
        case 'T':
            found.secret = equalsIgnoringCase(text, i, "token");
            break;
        case '\\':
            found.secret = i + 1 < text.size() && text[i + 1] == 'u';
            break;
        case '?':
            found.query = lookForQuery;
            break;
        default:
            break;
        }
    }
    if (lookForQuery && found.secret && !found.query)
        found.query = text.find('?') != std::string::npos;
    return found;
}

bool mayHoldSecret(const std::string& text)
{
    return scan(text, false).secret;
}

bool namesSecret(const std::string& name)
{
    const std::string lower = platform::asciiLower(name);
    return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                       [&lower](const char* word) { return lower.find(word) != std::string::npos; });
}

// The reader the service reads requests with, except that nothing may follow the value: a
// text with a tail is scanned as text, so the tail is masked too.
bool parseJson(const std::string& text, Json::Value& value)
{
    try
    {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        builder["collectComments"] = false;
        builder["failIfExtra"] = true;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    }
    catch (const std::exception&)
    {
        // Too deep for the reader: scanned as text.
        return false;
    }
}

std::string compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

std::string stars(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            out += '*';
    }
    return out;
}

Json::Value hidden(const Json::Value& value)
{
    if (value.isNull())
        return value;
    return Json::Value(stars(value.isString() ? value.asString() : compactJson(value)));
}

// Strings inside JSON are masked as texts of their own, down to this depth of JSON held in
// strings; deeper ones are only scanned.
constexpr int kMaxNesting = 8;

std::string maskText(const std::string& text, int depth);

Json::Value maskValue(const Json::Value& value, int depth)
{
    if (value.isObject())
    {
        Json::Value out(Json::objectValue);
        for (const std::string& name : value.getMemberNames())
        {
            const Json::Value& member = value[name];
            out[maskText(name, depth + 1)] = namesSecret(name) ? hidden(member) : maskValue(member, depth);
        }
        return out;
    }
    if (value.isArray())
    {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& item : value)
            out.append(maskValue(item, depth));
        return out;
    }
    if (value.isString())
        return Json::Value(maskText(value.asString(), depth + 1));
    return value;
}

bool startsAsJson(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && (text[first] == '{' || text[first] == '[');
}

// The outermost bracketed runs of a longer text whose brackets match (strings and comments
// inside them respected); candidates for JSON held in a log line.
std::vector<std::pair<std::size_t, std::size_t>> bracketedRuns(const std::string& text)
{
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::vector<char> open;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '{' || c == '[')
        {
            if (open.empty())
                start = i;
            open.push_back(c);
        }
        else if (open.empty())
        {
            continue;
        }
        else if (c == '"')
        {
            while (++i < text.size() && text[i] != '"')
            {
                if (text[i] == '\\')
                    ++i;
            }
        }
        else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '*' || text[i + 1] == '/'))
        {
            const std::size_t end = text[i + 1] == '*' ? text.find("*/", i + 2) : text.find('\n', i + 2);
            i = end == std::string::npos ? text.size() : end + (text[i + 1] == '*' ? 1 : 0);
        }
        else if (c == '}' || c == ']')
        {
            if (open.back() != (c == '}' ? '{' : '['))
            {
                open.clear();
                continue;
            }
            open.pop_back();
            if (open.empty())
                runs.emplace_back(start, i + 1);
        }
    }
    return runs;
}

std::string maskText(const std::string& text, int depth)
{
    if (!mayHoldSecret(text))
        return text;
    Json::Value value;
    if (depth <= kMaxNesting && startsAsJson(text) && parseJson(text, value))
        return compactJson(maskValue(value, depth));
    std::string spliced;
    if (depth <= kMaxNesting)
    {
        std::size_t copied = 0;
        for (const auto& run : bracketedRuns(text))
        {
            const std::string candidate = text.substr(run.first, run.second - run.first);
            if (!mayHoldSecret(candidate) || !parseJson(candidate, value))
                continue;
            spliced.append(text, copied, run.first - copied);
            spliced += compactJson(maskValue(value, depth));
            copied = run.second;
        }
        spliced.append(text, copied, std::string::npos);
    }
    // The scan also covers what lies around the JSON ("password={...}").
    return maskByPatterns(depth <= kMaxNesting ? spliced : text);
}

std::string firstCharacters(const std::string& text, std::size_t count)
{
    std::size_t end = 0;
    std::size_t seen = 0;
    while (end < text.size())
    {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count)
            break;
        ++end;
    }
    return text.substr(0, end);
}

} // namespace

std::string maskPasswords(const std::string& text)
{
    try
    {
        return maskText(text, 0);
    }
    catch (...)
    {
        // Nothing of a text we could not mask goes out.
        return "***";
    }
}

std::string maskLogText(const std::string& text)
{
    try
    {
        const Findings found = scan(text, true);
        if (!found.secret && !found.query)
            return text;
        const std::string masked = found.secret ? maskText(text, 0) : text;
        return found.query ? maskUrlQueries(masked) : masked;
    }
    catch (...)
    {
        return "(a line that could not be masked is left out)";
    }
}

bool logTextNeedsMasking(const std::string& text) noexcept
{
    const Findings found = scan(text, true);
    return found.secret || found.query;
}

std::string requestLogText(const std::string& text)
{
    try
    {
        Json::Value value;
        if (startsAsJson(text) && parseJson(text, value))
            return text;
        return std::to_string(text.size()) + " bytes: " + firstCharacters(maskPasswords(text), 64);
    }
    catch (...)
    {
        return std::to_string(text.size()) + " bytes";
    }
}

} // namespace common
