/*
 * Text conversions and checks that work on their arguments alone. The UTF-8 pair treats each
 * wchar_t as one whole code point, which needs the 32-bit wchar_t of Linux. Malformed UTF-8 raises
 * no error: utf8ToWide() asks followers() how long a sequence should be and replaces or cuts what
 * does not fit.
 */
#include "updatemodule/client/ClientText.h"

#include "platform/Utf8Text.h"

#include <algorithm>

namespace updateclient {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Bytes that follow a lead byte; 0 for a byte that cannot lead a sequence.
std::size_t followers(unsigned char lead)
{
    // C0 and C1 could only begin an overlong form of an ASCII character, and F5 upwards would pass
    // U+10FFFF, so these get 0 like a stray continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 1;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 2;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 3;
    return 0;
}

} // namespace

std::string wideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t unit : text)
        platform::appendUtf8(out, static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(unit)));
    return out;
}

std::wstring utf8ToWide(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size())
    {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80)
        {
            out += static_cast<wchar_t>(lead);
            ++at;
            continue;
        }
        const std::size_t more = followers(lead);
        if (more == 0)
        {
            out += static_cast<wchar_t>(kReplacement);
            ++at;
            continue;
        }
        if (at + more >= text.size())
            break; // cut short by the end of the text
        // The mask keeps the payload bits of the lead: 0x1F for one follower, 0x0F for two, 0x07
        // for three. E2 82 AC thus grows from 0x2 to 0x82 to 0x20AC.
        char32_t code = lead & (0x3F >> more);
        bool valid = true;
        for (std::size_t i = 1; i <= more; ++i)
        {
            const unsigned char next = static_cast<unsigned char>(text[at + i]);
            valid = valid && (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid)
        {
            out += static_cast<wchar_t>(kReplacement);
            // Only the lead is skipped, and the bytes after it are read afresh: E2 41 42 gives
            // U+FFFD, then "AB".
            ++at;
            continue;
        }
        out += static_cast<wchar_t>(code);
        at += more + 1;
    }
    return out;
}

std::wstring timestampText(std::time_t time)
{
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2.
    const int parts[] = {utc.tm_year + 1900, utc.tm_mday, utc.tm_mon + 1, utc.tm_hour, utc.tm_min, utc.tm_sec};
    std::wstring text;
    for (int part : parts)
    {
        if (!text.empty())
            text += L'_';
        text += std::to_wstring(part);
    }
    return text;
}

std::wstring joinMessageLines(std::wstring text)
{
    std::replace_if(
        text.begin(), text.end(), [](wchar_t c) { return c == L'\n' || c == L'\r'; }, L';');
    // The search resumes where it erased, so a run of any length shrinks to one: ";;;;;" takes
    // four erasures.
    for (std::size_t at = text.find(L";;"); at != std::wstring::npos; at = text.find(L";;", at))
        text.erase(at, 1);
    return text;
}

bool isPlainVersionName(const std::string& value)
{
    // "." and ".." would pass the character check below, yet in a path they name a folder step.
    if (value.empty() || value.find_first_not_of('.') == std::string::npos)
        return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
               || c == '-';
    });
}

} // namespace updateclient
