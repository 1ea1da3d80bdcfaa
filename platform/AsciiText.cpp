/*
 * Lowers ASCII letters by their offset from 'A'; the string overload works byte by byte.
 */
#include "platform/AsciiText.h"

namespace platform {

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string text)
{
    for (char& c : text)
        c = asciiLower(c);
    return text;
}

} // namespace platform
