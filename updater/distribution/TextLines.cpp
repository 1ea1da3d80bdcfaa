/*
 * Cuts text into lines and trimmed fields with std::getline, Poco::trim and a find loop, keeping
 * no state between calls.
 */
#include "updater/distribution/TextLines.h"

#include <Poco/String.h>

namespace Patcher {

bool readLine(std::istream& in, std::string& line)
{
    return static_cast<bool>(std::getline(in, line));
}

std::string trimmed(const std::string& text)
{
    return Poco::trim(text);
}

std::vector<std::string> splitTrimmed(const std::string& text, char separator)
{
    std::vector<std::string> fields;
    std::string::size_type begin = 0;
    for (;;)
    {
        const std::string::size_type end = text.find(separator, begin);
        if (end == std::string::npos)
        {
            // The rest after the last separator is a field too, so even an empty text yields one
            // empty field.
            fields.push_back(trimmed(text.substr(begin)));
            return fields;
        }
        fields.push_back(trimmed(text.substr(begin, end - begin)));
        begin = end + 1;
    }
}

} // namespace Patcher
