#include "service/games/UninstallEntry.h"

#include "common/Log.h"
#include "common/Singleton.h"
#include "common/TextConversion.h"
#include "common/Utilities.h"
#include "downloader/GDownloader.h"
#include "platform/FileFacts.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"
#include "platform/Registry.h"
#include "service/games/SafeText.h"
#include "service/games/Shortcuts.h"
#include "service/settings/Settings.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <vector>

namespace service {

namespace {

const char* const kEntryRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zelvo_";

std::string instanceKeyOf(const data::GameInfo& info)
{
    const std::string key = info.install_key + (info.type == "live" ? std::string() : "_" + info.type);
    if (!data::isSafeName(key))
        throw Poco::InvalidArgumentException("game " + std::to_string(info.id) + ": install key \"" + key
                                             + "\" is not usable as a file or key name");
    return key;
}

// What lies in the service's own folder, named by Windows paths.
bool fileIsThere(const std::string& path)
{
    return platform::fileExists(platform::hostPath(path));
}

bool programIsThere(const std::string& path)
{
    return platform::fileExists(platform::programHostPath(path));
}

void makeFolder(const std::string& path)
{
    Utilities::createFolder(path);
}

} // namespace

IconFetch downloaderIconFetch(std::function<bool()> stopped)
{
    return [stopped](const std::string& url, const std::string& path, std::string& stamp) {
        return Singleton<GDownloader>::instance().downloadIfModified(url, path, stamp, nullptr, nullptr, stopped);
    };
}

UninstallEntry::UninstallEntry(Input input, Poco::Logger& logger)
    : _input(std::move(input))
    , _logger(logger)
    , _instanceKey(instanceKeyOf(_input.info))
{
}

std::string UninstallEntry::uninstallerPath() const
{
    return _input.serviceFolder + "\\" + kUninstallerFileName;
}

std::string UninstallEntry::uninstallerCopyPath() const
{
    return _input.serviceFolder + "\\" + _instanceKey + "_" + kUninstallerFileName;
}

std::string UninstallEntry::iconFileName() const
{
    return _input.info.install_key + ".ico";
}

std::string UninstallEntry::iconPath() const
{
    return _input.serviceFolder + "\\icons\\" + iconFileName();
}

std::string UninstallEntry::entryKey() const
{
    return kEntryRoot + _instanceKey;
}

std::string UninstallEntry::uninstallString() const
{
    return "\"" + uninstallerCopyPath() + "\"  /InstKey=" + _instanceKey;
}

std::string UninstallEntry::beforeUninstallCommand() const
{
    if (_input.info.uninstallExe.empty())
        return std::string();
    std::string text = _input.info.uninstallExe + "|" + _input.info.uninstallArgs;
    if (_input.programFilesFolder.empty())
    {
        LOG_ERROR(_logger, "Failed to retrieve program files directory");
        return std::string();
    }
    boost::replace_all(text, "%PROG_FILES_X86%", _input.programFilesFolder);
    boost::replace_all(text, "%GAME_DIR%", _input.installPath);
    return text;
}

void UninstallEntry::downloadIcon(setting::Settings& gameSettings, const IconFetch& fetch) const
{
    if (_input.iconsUrl.empty())
    {
        LOG_ERROR(_logger, "Icons root url is empty. Game icon will not be available");
        return;
    }
    try
    {
        std::string stamp = gameSettings.getString("icon_lmd", "");
        const std::string address = _input.iconsUrl + "/" + iconFileName();
        const std::string icon = iconPath();
        if (!fileIsThere(icon))
            stamp.clear();
        makeFolder(_input.serviceFolder + "\\icons");
        if (fetch(address, icon, stamp))
            LOG_INFO(_logger, "icon '" << address << "' downloaded to '" << icon << "'");
        gameSettings.setString("icon_lmd", stamp);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(_logger, "Failed to download game icon: " << e.displayText());
    }
    catch (...)
    {
        LOG_ERROR(_logger, "Failed to download game icon. Unknown exception");
    }
}

bool UninstallEntry::write() const
{
    if (!programIsThere(uninstallerPath()))
        return false;
    copyUninstaller();
    writeRegistry();
    if (_input.createShortcut)
        createShortcuts();
    return true;
}

void UninstallEntry::copyUninstaller() const
{
    const std::string source = platform::programHostPath(uninstallerPath());
    // Our programs drop ".exe" on this host; the copy is named the same way.
    std::string target = platform::hostPath(uninstallerCopyPath());
    if (source.size() < 4 || source.compare(source.size() - 4, 4, ".exe") != 0)
        target = target.substr(0, target.size() - 4);
    Poco::File copy(target);
    if (copy.exists())
        copy.remove();
    Poco::File(source).copyTo(target);
}

void UninstallEntry::writeRegistry() const
{
    const data::GameInfo& info = _input.info;
    platform::RegistryKey entry(entryKey());
    entry.setString("UninstallString", uninstallString());
    entry.setString("InstallLocation", _input.installPath);
    entry.setString("Publisher", kPublisher);
    entry.setString("DisplayName", info.name);
    entry.setString("ShortcutName", info.displayNameFirst + ";" + info.displayNameMiddle + ";" + info.displayNameLast);
    entry.setString("DriverPath", info.ln_chk_name);
    entry.setString("PatchUrl", info.url);
    entry.setString("DisplayIcon", iconPath());
    entry.setString("HelpLink", kHelpLink);
    entry.setInt("NoModify", 1);
    entry.setInt("NoRepair", 1);
    entry.setInt("EstimatedSize", static_cast<int>(static_cast<std::uint32_t>(info.size / 1024)));
    const std::string before = beforeUninstallCommand();
    if (!before.empty())
        entry.setString("BeforeUninstall", before);
}

void UninstallEntry::createShortcuts() const
{
    const std::string name = _input.info.fileNameOfDisplayName();
    if (name.empty())
        return;
    const std::wstring file = common::toWide(name + ".desktop");
    const std::wstring target = common::toWide(_input.info.game_url);
    const std::wstring icon = common::toWide(iconPath());
    const std::wstring desktop = Helper::GetCommonDesktopPath();
    const std::wstring menu = Helper::GetCommonStartMenuPath();
    for (const std::wstring& link : {desktop.empty() ? std::wstring() : desktop + L"\\" + file,
                                     menu.empty() ? std::wstring() : menu + L"\\Programs\\zelvo\\" + file})
    {
        // An existing entry is the user's now: it stays as it is.
        if (!link.empty())
            Helper::CreateShortcut(link, target, std::wstring(), icon, true);
    }
}

} // namespace service
