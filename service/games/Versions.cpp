/*
 * Splits dotted version texts into parts and compares them number by number, or measures how far
 * apart two versions are on their last part. Both comparisons settle equal and empty texts before
 * splitting, then require the same number of parts. Parts are turned into numbers in one place,
 * where a failure becomes an empty optional instead of an exception.
 */
#include "service/games/Versions.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace Helper {

namespace {

// Keeps empty parts: "1..2" has three, "1.2." ends with an empty one.
std::vector<std::string> splitParts(const std::string& text)
{
    // The result is never empty: a text without a dot, even an empty one, gives one part.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            return parts;
        start = dot + 1;
    }
}

std::optional<int> readPart(const std::string& part)
{
    try
    {
        // Throws for a part without a leading number and for one beyond the range of int, such as
        // 99999999999; both count as no number.
        return std::stoi(part);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

} // namespace

int CompareVersions(const std::string& a, const std::string& b)
{
    // Compared as text first, so "1..2" equals itself although its middle part is no number.
    if (a == b)
        return 0;
    if (a.empty())
        return -1;
    const std::vector<std::string> left = splitParts(a);
    const std::vector<std::string> right = splitParts(b);
    if (left.size() != right.size())
        return -1;
    // The first pair that differs decides: "1.10" against "1.9" passes the equal 1s and answers 1,
    // as 10 is more than 9.
    for (std::size_t index = 0; index < left.size(); ++index)
    {
        const std::optional<int> x = readPart(left[index]);
        const std::optional<int> y = readPart(right[index]);
        if (!x || !y)
            return -1;
        if (*x < *y)
            return -1;
        if (*x > *y)
            return 1;
    }
    return 0;
}

bool IsComparableVersion(const std::string& text)
{
    for (const std::string& part : splitParts(text))
        if (!readPart(part))
            return false;
    return true;
}

int VersionDistance(const std::string& a, const std::string& b)
{
    if (a == b || a.empty())
        return 0;
    const std::vector<std::string> left = splitParts(a);
    const std::vector<std::string> right = splitParts(b);
    if (left.size() != right.size())
        return 999;
    // Stops before the last part. Earlier parts are compared as text, so "01.0.1" and "1.0.0" are
    // 999 apart although 01 and 1 are the same number.
    for (std::size_t index = 0; index + 1 < left.size(); ++index)
        if (left[index] != right[index])
            return 999;
    const std::optional<int> x = readPart(left.back());
    const std::optional<int> y = readPart(right.back());
    if (!x || !y)
        return 999;
    // "1.0.3" against "1.0.5" gives 3 - 5 = -2.
    return *x - *y;
}

} // namespace Helper
