#include "updatemodule/ModuleText.h"

#include "common/TextConversion.h"
#include "platform/Paths.h"

#include <cwctype>
#include <limits>

namespace updatemodule {

namespace {

template<typename Char>
bool isTrimmed(Char c)
{
    return c == 0 || c == '\n' || c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

template<typename Text>
Text trimText(const Text& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

template<typename Text>
std::optional<std::int64_t> parseText(const Text& raw)
{
    const Text text = trimText(raw);
    if (text.empty() || text.size() > 21)
        return std::nullopt;
    std::size_t position = 0;
    const bool negative = text[0] == '-';
    if (negative)
        ++position;
    if (position == text.size())
        return std::nullopt;
    std::uint64_t value = 0;
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (; position < text.size(); ++position)
    {
        const auto c = text[position];
        if (c < '0' || c > '9')
            return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative)
        return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

wchar_t lowerUnit(wchar_t c)
{
    if (c >= L'A' && c <= L'Z')
        return static_cast<wchar_t>(c + 32);
    if (c >= 0x0410 && c <= 0x042F)
        return static_cast<wchar_t>(c + 32);
    return c;
}

bool isHexDigit(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

} // namespace

std::string trim(const std::string& text)
{
    return trimText(text);
}

std::wstring trim(const std::wstring& text)
{
    return trimText(text);
}

std::optional<std::int64_t> parseDecimal(std::wstring_view text)
{
    return parseText(text);
}

std::optional<std::int64_t> parseDecimal(std::string_view text)
{
    return parseText(text);
}

std::string wideToUtf8(const std::wstring& text)
{
    return common::toUtf8(text);
}

std::wstring utf8ToWide(const std::string& text)
{
    return common::toWide(text);
}

void appendLogBytes(std::string& bytes, std::wstring_view text)
{
    for (wchar_t c : text)
    {
        if (c >= 0x0410 && c <= 0x044F)
            bytes += static_cast<char>(c - 0x0410 + 0xC0);
        else if (c == 0x0401)
            bytes += static_cast<char>(0xA8);
        else if (c == 0x0451)
            bytes += static_cast<char>(0xB8);
        else
            bytes += static_cast<char>(c & 0xFF);
    }
}

std::string hexText(std::uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do
    {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

std::wstring lowerCase(const std::wstring& text)
{
    std::wstring lower(text);
    for (wchar_t& c : lower)
        c = lowerUnit(c);
    return lower;
}

bool equalNoCase(const std::wstring& left, const std::wstring& right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (lowerUnit(left[i]) != lowerUnit(right[i]))
            return false;
    return true;
}

bool NoCaseLess::operator()(const std::wstring& left, const std::wstring& right) const
{
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i)
    {
        const wchar_t a = lowerUnit(left[i]);
        const wchar_t b = lowerUnit(right[i]);
        if (a != b)
            return a < b;
    }
    return left.size() < right.size();
}

bool isChecksumText(std::wstring_view text)
{
    if (text.empty())
        return true;
    if (text.size() != 32)
        return false;
    for (wchar_t c : text)
        if (!isHexDigit(c))
            return false;
    return true;
}

bool isSafeRelativePath(std::wstring_view path)
{
    if (path.empty())
        return false;
    // Checked in place: every path of a list of many thousand files comes through here.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i)
    {
        if (i < path.size())
        {
            const wchar_t c = path[i];
            if (c < 0x20 || c == 0x7F || c == L':')
                return false;
            if (!platform::isSeparator(c))
                continue;
        }
        const std::wstring_view part = path.substr(start, i - start);
        if (part.empty() || part == L"." || part == L"..")
            return false;
        start = i + 1;
    }
    return true;
}

} // namespace updatemodule
