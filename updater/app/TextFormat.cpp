/*
 * Cuts, centres and formats text for the console. The UTF-8 helpers share one test for the first
 * byte of a character, so counting and cutting agree on where characters begin. Sizes and speeds
 * end in the same unit choice, since a speed is turned into bytes per second and formatted as a
 * size.
 */
#include "updater/app/TextFormat.h"

#include <iomanip>
#include <limits>
#include <sstream>

namespace Utilities {
namespace {

// Continuation bytes of UTF-8 have the form 10xxxxxx; any other byte begins a character. 0xC3
// begins one, 0xA9 continues it.
bool startsCharacter(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

} // namespace

std::size_t characterCount(const std::string& text)
{
    std::size_t count = 0;
    for (char c : text)
    {
        if (startsCharacter(c))
            ++count;
    }
    return count;
}

std::string firstCharacters(const std::string& text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // Cuts at the first byte of character count + 1, so the bytes of the character before it
        // stay together.
        if (startsCharacter(text[i]) && seen++ == count)
            return text.substr(0, i);
    }
    return text;
}

std::string lastCharacters(const std::string& text, std::size_t count)
{
    const std::size_t total = characterCount(text);
    if (count >= total)
        return text;
    std::size_t toSkip = total - count;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // For "abcdef" and 2, toSkip is 4 and the cut falls on the fifth character. With count 0
        // no character is left to start at and the loop runs out.
        if (startsCharacter(text[i]) && toSkip-- == 0)
            return text.substr(i);
    }
    return std::string();
}

std::string centerText(const std::string& text, char fill, int width)
{
    const long length = static_cast<long>(characterCount(text));
    // Past this check width is at least length + 3, so position is at least 1 and neither fill
    // length below can be negative.
    if (length + 2 >= width)
        return text;
    const long position = (width - length) / 2;
    return std::string(static_cast<std::size_t>(position - 1), fill) + " " + text + " "
           + std::string(static_cast<std::size_t>(width - position - length - 1), fill);
}

} // namespace Utilities

namespace Patcher {
namespace {

std::string twoDecimals(double value, const char* unit)
{
    std::ostringstream text;
    // The classic locale keeps the decimal point and adds no digit grouping, whatever the global
    // locale is.
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(2) << value << ' ' << unit;
    return text.str();
}

} // namespace

std::string formatSize(std::int64_t bytes)
{
    const double value = static_cast<double>(bytes);
    // The unit is chosen before rounding, so 1048575 bytes stay in KB and show as 1024.00 KB.
    if (value / (1024.0 * 1024.0 * 1024.0) >= 1)
        return twoDecimals(value / (1024.0 * 1024.0 * 1024.0), "GB");
    if (value / (1024.0 * 1024.0) >= 1)
        return twoDecimals(value / (1024.0 * 1024.0), "MB");
    if (value / 1024.0 >= 1)
        return twoDecimals(value / 1024.0, "KB");
    return std::to_string(bytes) + " B";
}

std::string formatSpeed(std::int64_t bytesPerMillisecond)
{
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    // Limits the value before multiplying, because the product could overflow the signed type.
    const std::int64_t perSecond = bytesPerMillisecond > limit ? limit * 1000 : bytesPerMillisecond * 1000;
    return formatSize(perSecond) + "/s";
}

std::string formatDuration(std::int64_t seconds)
{
    const std::int64_t hours = seconds / 3600 % 24;
    const std::int64_t minutes = seconds / 60 % 60;
    if (hours > 0)
        return std::to_string(hours) + "h, " + std::to_string(minutes) + "m";
    if (minutes > 0)
        return std::to_string(minutes) + "m " + std::to_string(seconds % 60) + "s";
    return std::to_string(seconds) + "s";
}

std::string formatPercent(int percent)
{
    std::ostringstream text;
    // setw covers the number alone, not the percent sign.
    text << std::setw(3) << percent << '%';
    return text.str();
}

} // namespace Patcher
