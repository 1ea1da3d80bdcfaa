#include "service/games/Shortcuts.h"

#include "common/PlatformUtilities.h"
#include "common/TextConversion.h"
#include "platform/FileReplace.h"
#include "platform/Paths.h"
#include "platform/SpecialFolders.h"

#include <Poco/Exception.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace Helper {

namespace {

bool hasControlCharacter(const std::string& text)
{
    for (const char c : text)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// A string value of a desktop entry: the backslash is its escape character.
std::string entryValue(const std::string& text)
{
    std::string value;
    for (const char c : text)
    {
        if (c == '\\')
            value += "\\\\";
        else
            value += c;
    }
    return value;
}

std::string shownName(const std::string& hostLink)
{
    const std::string file = hostLink.substr(hostLink.rfind('/') + 1);
    const std::size_t dot = file.rfind('.');
    return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

bool writeEntry(const std::string& hostLink, const std::string& content)
{
    const std::string folder = hostLink.substr(0, hostLink.rfind('/'));
    struct stat folderStatus
    {};
    if (folder.empty() || ::stat(folder.c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode))
        return false;
    platform::ReplaceOptions options;
    options.mode = 0644;
    // A folder of the session user (their desktop) gets an entry the user owns.
    if (::geteuid() == 0 && folderStatus.st_uid != 0)
    {
        options.uid = folderStatus.st_uid;
        options.gid = folderStatus.st_gid;
    }
    return platform::replaceFile(hostLink, content, options) == 0;
}

} // namespace

bool CreateShortcut(const std::wstring& linkPath, const std::wstring& targetPath, const std::wstring& description,
                    const std::wstring& iconPath)
{
    const std::string target = common::toUtf8(targetPath);
    const std::string comment = common::toUtf8(description);
    const std::string icon = common::toUtf8(iconPath);
    const std::string link = common::toUtf8(linkPath);
    if (hasControlCharacter(target) || hasControlCharacter(comment) || hasControlCharacter(icon)
        || hasControlCharacter(link))
        return false;
    try
    {
        const std::string hostLink = platform::hostPath(link);
        std::string content = "[Desktop Entry]\nType=Link\nName=" + entryValue(shownName(hostLink)) + "\n";
        if (!comment.empty())
            content += "Comment=" + entryValue(comment) + "\n";
        content += "URL=" + entryValue(target) + "\n";
        if (!icon.empty())
            content += "Icon=" + entryValue(platform::hostPath(icon)) + "\n";
        return writeEntry(hostLink, content);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

std::wstring GetCommonDesktopPath()
{
    return common::getFolderPathW(platform::CSIDL_COMMON_DESKTOPDIRECTORY | platform::CSIDL_FLAG_CREATE);
}

std::wstring GetCommonStartMenuPath()
{
    return common::getFolderPathW(platform::CSIDL_COMMON_STARTMENU | platform::CSIDL_FLAG_CREATE);
}

} // namespace Helper
