// The values of the reports the service writes (sys-info.dat, the event store).
#pragma once

#include <json/json.h>

#include <string>

namespace service {

// A JSON string in ASCII: characters beyond it are escaped, bytes that are no UTF-8 become
// U+FFFD, so no value of the PC makes a report invalid.
inline std::string quoted(const std::string& text)
{
    return Json::valueToQuotedString(text.c_str());
}

// A line break inside a value would make a line (or an event) of its own.
inline std::string oneLine(std::string text)
{
    for (char& c : text)
    {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return text;
}

} // namespace service
