#include "service/games/Shortcuts.h"

#include "common/HeldFolder.h"
#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/TextConversion.h"
#include "platform/FileReplace.h"
#include "platform/Folders.h"
#include "platform/Paths.h"
#include "platform/SpecialFolders.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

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

std::string shownName(const std::string& file)
{
    const std::size_t dot = file.rfind('.');
    return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

// The entry is written in the folder a walk held (root's or the user's all the way, no link
// below a drive followed): another account can lead no write elsewhere. Root writes it itself
// only in a folder of root's alone that lies in one of root's alone (the menu); anywhere else
// the user could have put a folder of root's at the name (the user's desktop swapped for one),
// so the entry is made as the user, with the user's rights (with no user, the walk took only
// folders of root's).
bool writeEntry(const std::string& folderPath, const std::string& name, const std::string& content, bool keepExisting,
                const Utilities::FolderUser& user)
{
    const Utilities::HeldFolder folder = Utilities::holdFolder(
        folderPath, Utilities::MissingFolders::Refuse, Poco::Logger::get("shortcuts"), Utilities::FolderUse::Run, user);
    if (!folder)
        return false;
    platform::ReplaceOptions options;
    options.mode = 0644;
    options.keepExisting = keepExisting;
    const bool rootsAlone = platform::onlyRootWritesIn(folder.descriptor())
                            && (folder.parentDescriptor() < 0 || platform::onlyRootWritesIn(folder.parentDescriptor()));
    if (::geteuid() == 0 && !rootsAlone)
        options.asUser = user.account;
    const int result = platform::replaceFileAt(folder.descriptor(), name, content, options);
    return result == 0 || (keepExisting && result == EEXIST);
}

} // namespace

bool CreateShortcut(const std::wstring& linkPath, const std::wstring& targetPath, const std::wstring& description,
                    const std::wstring& iconPath, bool keepExisting, const Utilities::FolderUser& user)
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
        const std::string windows = platform::isWindowsPath(link) ? link : platform::windowsPath(link);
        std::size_t cut = windows.size();
        while (cut > 0 && !platform::isSeparator(windows[cut - 1]))
            --cut;
        const std::string name = windows.substr(cut);
        if (cut < 3 || name.empty())
            return false;
        std::string content = "[Desktop Entry]\nType=Link\nName=" + entryValue(shownName(name)) + "\n";
        if (!comment.empty())
            content += "Comment=" + entryValue(comment) + "\n";
        content += "URL=" + entryValue(target) + "\n";
        if (!icon.empty())
            content += "Icon=" + entryValue(platform::hostPath(icon)) + "\n";
        return writeEntry(windows.substr(0, cut), name, content, keepExisting, user);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

std::wstring GetCommonDesktopPath(std::optional<unsigned> uid)
{
    std::string path;
    const long result = platform::getDesktopPathOf(uid, path);
    if (result == platform::S_OK_RESULT)
        return common::toWide(path);
    LOG_WARNING(Poco::Logger::get("shortcuts"),
                common::formatSystemError("SHGetFolderPath", static_cast<std::uint32_t>(result))
                    << " (the desktop of user " << (uid ? std::to_string(*uid) : std::string("none")) << ")");
    return std::wstring();
}

std::wstring GetCommonStartMenuPath()
{
    return common::getFolderPathW(platform::CSIDL_COMMON_STARTMENU | platform::CSIDL_FLAG_CREATE);
}

} // namespace Helper
