// A strict codec of our own: the framework's converter cuts the text short at a lone surrogate
// and turns bad bytes into values that are no characters. Here every ill-formed sequence
// becomes U+FFFD and the rest of the text is kept.
#include "common/TextConversion.h"

#include "platform/Utf8Text.h"

namespace common {
namespace {

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 on this platform");

constexpr char32_t kReplacement = 0xFFFD;

// One character from utf8 at i; a maximal ill-formed subsequence gives one U+FFFD.
char32_t decodeUtf8(const std::string& utf8, std::size_t& i)
{
    const unsigned char lead = static_cast<unsigned char>(utf8[i++]);
    if (lead < 0x80)
        return lead;
    int length = 0;
    char32_t c = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
        c = lead & 0x1F;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        c = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        c = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    }
    else
    {
        return kReplacement;
    }
    for (int k = 1; k < length; ++k)
    {
        if (i >= utf8.size())
            return kReplacement;
        const unsigned char next = static_cast<unsigned char>(utf8[i]);
        if (next < low || next > high)
            return kReplacement;
        low = 0x80;
        high = 0xBF;
        c = (c << 6) | (next & 0x3F);
        ++i;
    }
    return c;
}

void appendUtf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000)
    {
        out += static_cast<char16_t>(c);
    }
    else
    {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

} // namespace

std::wstring toWide(const std::string& utf8)
{
    std::wstring wide;
    wide.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
        wide += static_cast<wchar_t>(decodeUtf8(utf8, i));
    return wide;
}

std::string toUtf8(const std::wstring& wide)
{
    std::string utf8;
    utf8.reserve(wide.size());
    for (const wchar_t c : wide)
        platform::appendUtf8(utf8, static_cast<char32_t>(c));
    return utf8;
}

std::u16string toUtf16(const std::string& utf8)
{
    std::u16string utf16;
    utf16.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
        appendUtf16(utf16, decodeUtf8(utf8, i));
    return utf16;
}

std::string toUtf8(const std::u16string& utf16)
{
    std::string utf8;
    utf8.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i)
    {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
        platform::appendUtf8(utf8, c); // a lone surrogate becomes U+FFFD there
    }
    return utf8;
}

} // namespace common
