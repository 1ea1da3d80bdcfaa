#include "service/games/LaunchArguments.h"

#include <algorithm>

namespace service {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The placeholder of the list that text holds at `at`, or null.
const Placeholder* placeholderAt(const std::string& text, std::size_t at, const Placeholders& placeholders)
{
    for (const Placeholder& placeholder : placeholders)
    {
        if (!placeholder.name.empty() && text.compare(at, placeholder.name.size(), placeholder.name) == 0)
            return &placeholder;
    }
    return nullptr;
}

// Writes argument text from what the arguments are made of (literal characters, quote
// toggles, separating blanks), escaping each literal by the quote state in which it is
// written. Backslashes wait until it is known whether a quote follows them.
class ArgumentWriter
{
public:
    explicit ArgumentWriter(bool quoted) : _quoted(quoted) {}

    void toggle()
    {
        // A quote closed and at once opened again: with the two quotes side by side a quoted
        // part would read them as one literal quote, so both go.
        if (!_quoted && _justClosed && _pendingBackslashes == 0)
        {
            _text.pop_back();
            _quoted = true;
            _justClosed = false;
            return;
        }
        flushBackslashes(true);
        _text += '"';
        _quoted = !_quoted;
        _justClosed = !_quoted;
    }

    void literal(char c)
    {
        if (c == '\\')
        {
            ++_pendingBackslashes;
            _justClosed = false;
            return;
        }
        if (c == '"')
        {
            flushBackslashes(true);
            _text += "\\\"";
        }
        else if (isBlank(c) && !_quoted)
        {
            toggle();
            _text += c;
            toggle();
            return;
        }
        else
        {
            flushBackslashes(false);
            _text += c;
        }
        _justClosed = false;
    }

    void separator(char c)
    {
        flushBackslashes(false);
        _text += c;
        _justClosed = false;
    }

    std::string finish()
    {
        flushBackslashes(false);
        return _text;
    }

    bool quoted() const { return _quoted; }

private:
    void flushBackslashes(bool beforeQuote)
    {
        _text.append(beforeQuote ? 2 * _pendingBackslashes : _pendingBackslashes, '\\');
        _pendingBackslashes = 0;
    }

    std::string _text;
    bool _quoted;
    bool _justClosed = false;
    std::size_t _pendingBackslashes = 0;
};

// What the launcher makes of a command-line text: the arguments it splits, joined with single
// blanks. Records whether the text began or ended with a separator, which keeps the arguments
// around it apart.
class JoinedText
{
public:
    void toggle() { startElement(); }
    void literal(char c)
    {
        startElement();
        _text += c;
    }
    void separator(char)
    {
        if (_elements == 0)
            _leadingSeparator = true;
        _inElement = false;
    }

    const std::string& text() const { return _text; }
    bool leadingSeparator() const { return _leadingSeparator; }
    bool trailingSeparator() const { return _elements > 0 && !_inElement; }

private:
    void startElement()
    {
        if (_inElement)
            return;
        if (_elements > 0)
            _text += ' ';
        _inElement = true;
        ++_elements;
    }

    std::string _text;
    bool _inElement = false;
    std::size_t _elements = 0;
    bool _leadingSeparator = false;
};

// Reads the template by the C-runtime rules, placeholders taken as literal text, and hands
// what it reads to the writer. Returns the quote state at the end.
template<class Writer>
bool rewrite(const std::string& text, const Placeholders& placeholders, bool startsQuoted, Writer& writer)
{
    bool quoted = startsQuoted;
    std::size_t at = 0;
    while (at < text.size())
    {
        if (const Placeholder* placeholder = placeholderAt(text, at, placeholders))
        {
            if (placeholder->value.find('\0') != std::string::npos)
                throw UnsafeArgumentValue(placeholder->name);
            for (const char c : placeholder->value)
                writer.literal(c);
            // An empty value outside quotes would take its argument away.
            if (placeholder->value.empty() && !quoted)
            {
                writer.toggle();
                writer.toggle();
            }
            at += placeholder->name.size();
            continue;
        }
        std::size_t backslashes = 0;
        while (at < text.size() && text[at] == '\\')
        {
            ++backslashes;
            ++at;
        }
        if (at < text.size() && text[at] == '"')
        {
            for (std::size_t i = 0; i < backslashes / 2; ++i)
                writer.literal('\\');
            if (backslashes % 2 == 1)
            {
                writer.literal('"');
            }
            else if (quoted && at + 1 < text.size() && text[at + 1] == '"')
            {
                writer.literal('"');
                ++at;
            }
            else
            {
                quoted = !quoted;
                writer.toggle();
            }
            ++at;
            continue;
        }
        for (std::size_t i = 0; i < backslashes; ++i)
            writer.literal('\\');
        if (backslashes > 0)
            continue; // what follows may be a placeholder
        if (at >= text.size())
            break;
        if (!quoted && isBlank(text[at]))
            writer.separator(text[at]);
        else
            writer.literal(text[at]);
        ++at;
    }
    return quoted;
}

} // namespace

UnsafeArgumentValue::UnsafeArgumentValue(const std::string& placeholder)
    : std::invalid_argument("the value of " + placeholder + " holds a NUL character")
{
}

std::string substitutePlain(const std::string& text, const Placeholders& placeholders)
{
    std::string result;
    std::size_t at = 0;
    while (at < text.size())
    {
        if (const Placeholder* placeholder = placeholderAt(text, at, placeholders))
        {
            result += placeholder->value;
            at += placeholder->name.size();
        }
        else
        {
            result += text[at++];
        }
    }
    return result;
}

std::string substituteArguments(const std::string& text, const Placeholders& placeholders, bool startsQuoted)
{
    ArgumentWriter writer(startsQuoted);
    rewrite(text, placeholders, startsQuoted, writer);
    return writer.finish();
}

std::string substituteLauncherArguments(const std::string& text, const Placeholders& placeholders, bool startsQuoted)
{
    // What the target's runtime will split, with the values put in for that split.
    JoinedText joined;
    const bool endQuoted = rewrite(text, {}, startsQuoted, joined);
    const std::string parameters = substituteArguments(joined.text(), placeholders);

    // That text again as the launcher's command line gives it back: one run of literals.
    ArgumentWriter writer(startsQuoted);
    if (!startsQuoted)
        writer.toggle();
    for (const char c : parameters)
        writer.literal(c);
    writer.toggle();
    // Left open for the quote that follows: closed and opened again, so that backslashes before
    // it are doubled.
    if (endQuoted)
        writer.toggle();
    return (joined.leadingSeparator() ? " " : "") + writer.finish() + (joined.trailingSeparator() ? " " : "");
}

bool endsQuoted(const std::string& text, bool startsQuoted)
{
    ArgumentWriter writer(startsQuoted);
    return rewrite(text, {}, startsQuoted, writer);
}

std::vector<std::string> escapedForms(const std::string& value)
{
    std::vector<std::string> forms{value};
    const Placeholders placeholder{{"%VALUE%", value}};
    try
    {
        forms.push_back(substituteArguments("%VALUE%", placeholder));
        const std::string quoted = substituteArguments("\"%VALUE%\"", placeholder);
        forms.push_back(quoted.substr(1, quoted.size() - 2));
        // Trailing backslashes are written doubled only before a quote.
        forms.push_back(substituteArguments("\"%VALUE%x", placeholder).substr(1));
        forms.back().pop_back();
    }
    catch (const UnsafeArgumentValue&)
    {
    }
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    forms.erase(std::remove(forms.begin(), forms.end(), std::string()), forms.end());
    return forms;
}

std::vector<std::string> escapedFormsTwice(const std::string& value)
{
    std::vector<std::string> forms;
    for (const std::string& once : escapedForms(value))
    {
        const std::vector<std::string> twice = escapedForms(once);
        forms.insert(forms.end(), twice.begin(), twice.end());
    }
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return forms;
}

} // namespace service
