#include "platform/EnvironmentStrings.h"

#include "platform/SpecialFolders.h"

#include <Poco/UTF8String.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

bool environmentValue(const std::string& name, std::string& value)
{
    if (const char* exact = std::getenv(name.c_str()))
    {
        value = exact;
        return true;
    }
    for (char** entry = environ; entry && *entry; ++entry)
    {
        const char* equals = std::strchr(*entry, '=');
        if (equals && Poco::UTF8::icompare(std::string(*entry, static_cast<std::size_t>(equals - *entry)), name) == 0)
        {
            value = equals + 1;
            return true;
        }
    }
    return false;
}

bool folderValue(int csidl, std::string& value)
{
    return getFolderPath(csidl, value) == S_OK_RESULT;
}

bool wellKnownValue(const std::string& name, std::string& value)
{
    const std::string lower = Poco::UTF8::toLower(name);
    if (lower == "systemdrive")
        value = "C:";
    else if (lower == "systemroot" || lower == "windir")
        value = "C:\\Windows";
    else if (lower == "programfiles")
        value = "C:\\Program Files";
    else if (lower == "programfiles(x86)")
        value = "C:\\Program Files (x86)";
    else if (lower == "commonprogramfiles")
        value = "C:\\Program Files\\Common Files";
    else if (lower == "programdata" || lower == "allusersprofile")
        value = "C:\\ProgramData";
    else if (lower == "appdata")
        return folderValue(CSIDL_APPDATA, value);
    else if (lower == "localappdata")
        return folderValue(CSIDL_LOCAL_APPDATA, value);
    else if (lower == "userprofile")
        return folderValue(CSIDL_PROFILE, value);
    else if (lower == "temp" || lower == "tmp")
    {
        value = getTempPath();
        while (value.size() > 3 && value.back() == '\\')
            value.pop_back();
        return !value.empty();
    }
    else
        return false;
    return true;
}

} // namespace

std::string expandEnvironmentStrings(const std::string& text)
{
    std::string result;
    std::size_t position = 0;
    while (position < text.size())
    {
        const std::size_t open = text.find('%', position);
        if (open == std::string::npos)
            break;
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos)
            break;
        result.append(text, position, open - position);
        const std::string name = text.substr(open + 1, close - open - 1);
        std::string value;
        if (!name.empty() && (environmentValue(name, value) || wellKnownValue(name, value)))
        {
            result += value;
            position = close + 1;
        }
        else
        {
            // Not a reference: keep the '%' and let the closing one start the next.
            result += '%';
            position = open + 1;
        }
    }
    result.append(text, position, std::string::npos);
    return result;
}

} // namespace platform
