/*
 * Turns a URI or a raw target into the text for an HTTP request line and refuses text that would
 * break that line apart.
 */
#include "downloader/UrlText.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

namespace vav {

std::string requestTargetOf(const Poco::URI& uri)
{
    std::string target = uri.getPathAndQuery();
    // A query without a path, such as "?a=1", becomes "/?a=1".
    if (target.empty() || target[0] == '?')
        target.insert(0, "/");
    return target;
}

bool hasControlCharacter(const std::string& text)
{
    for (const char c : text)
    {
        // Where char is signed, bytes from 0x80 up would be negative without this cast and count
        // as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

std::string checkedRequestTarget(const std::string& target)
{
    std::string line = target.substr(0, target.find('#'));
    if (line.empty())
        line = "/";
    if (hasControlCharacter(line) || line.find(' ') != std::string::npos)
        throw Poco::InvalidArgumentException("Request target holds a control character or a blank", maskQuery(line));
    return line;
}

} // namespace vav
