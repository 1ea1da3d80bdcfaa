/*
 * Picks the base from the first two characters, then lets one digit loop serve all three bases.
 */
#include "skin/NumberRule.h"

namespace skin {

namespace {

// Returns -1 for a character that is no digit in this base, which ends the loop in readDigits.
int digitValue(char16_t c, unsigned base)
{
    int value = -1;
    if (c >= u'0' && c <= u'9')
        value = c - u'0';
    else if (c >= u'a' && c <= u'f')
        value = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
        value = c - u'A' + 10;
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// Unsigned so that overflow wraps with defined behaviour.
std::uint32_t readDigits(std::u16string_view digits, unsigned base)
{
    std::uint32_t value = 0;
    for (char16_t c : digits)
    {
        int digit = digitValue(c, base);
        if (digit < 0)
            break;
        value = value * base + static_cast<std::uint32_t>(digit);
    }
    return value;
}

} // namespace

std::int32_t readNumber(std::u16string_view text)
{
    std::uint32_t value = 0;
    // The second character decides: "08" falls through to decimal and reads 8, while "0789" is
    // octal and stops at the 8 with 7.
    if (text.size() >= 2 && text[0] == u'0' && text[1] >= u'0' && text[1] <= u'7')
    {
        value = readDigits(text.substr(1), 8);
    }
    else if (text.size() >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X'))
    {
        value = readDigits(text.substr(2), 16);
    }
    else
    {
        // Only this branch takes a sign, so "-0x10" reads the 0 and stops at the x.
        bool negative = !text.empty() && text[0] == u'-';
        value = readDigits(text.substr(negative ? 1 : 0), 10);
        if (negative)
            value = 0u - value;
    }
    return static_cast<std::int32_t>(value);
}

} // namespace skin
