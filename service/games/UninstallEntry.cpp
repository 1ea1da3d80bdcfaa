/*
 * Registers an installed game with the system. write() copies the uninstaller under a name of the
 * game's own, commits the registry values one by one and then makes the shortcuts; the copy comes
 * first, so a failure there leaves no entry pointing at a missing program. The copy and the
 * registry key are named by the instance key, which the constructor checks. downloadIcon() is a
 * separate call that write() does not make, though the entry and the shortcuts name the icon's
 * path either way.
 */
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
#include "service/games/ActingUser.h"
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
    // The check runs on the joined text, so an unusable type is refused like an unusable key:
    // "gamex" with type "test" gives "gamex_test", while type "x/../../y" throws.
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
    // The callback is captured by copy, so the returned function may outlive this call.
    return [stopped](const std::string& url, const std::string& path, std::string& stamp) {
        return Singleton<GDownloader>::instance().downloadIfModified(url, path, stamp, nullptr, nullptr, stopped);
    };
}

// _input is declared before _instanceKey and so is filled first. The key must be built from the
// member, as the parameter has been moved from by then; swapping the two declarations would break
// this.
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
    // Uses the install key without the type, so the live and test builds of a game share one icon
    // file.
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
    // The quotes keep a service folder with blanks in its name together as one program path.
    return "\"" + uninstallerCopyPath() + "\"  /InstKey=" + _instanceKey;
}

std::string UninstallEntry::beforeUninstallCommand() const
{
    if (_input.info.uninstallExe.empty())
        return std::string();
    // Program and arguments are joined first, so one pass replaces the placeholders in both.
    std::string text = _input.info.uninstallExe + "|" + _input.info.uninstallArgs;
    // Without the folder the whole command is given up, even when the text holds no
    // "%PROG_FILES_X86%".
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
        // With the file gone, the old stamp would make the fetch report "unchanged" and no icon
        // would come back. An empty stamp asks for it unconditionally.
        if (!fileIsThere(icon))
            stamp.clear();
        makeFolder(_input.serviceFolder + "\\icons");
        if (fetch(address, icon, stamp))
            LOG_INFO(_logger, "icon '" << address << "' downloaded to '" << icon << "'");
        // Reached only when the fetch did not throw, so a failure keeps the stored stamp and the
        // next call asks with it again.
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
    // Checked before anything is changed, so false means that nothing was made.
    if (!programIsThere(uninstallerPath()))
        return false;
    copyUninstaller();
    // A stopped entry still returns true, since false is kept for the missing uninstaller.
    // Returning here also keeps shortcuts from being made for an unfinished entry.
    if (!writeRegistry())
    {
        LOG_INFO(_logger, "the uninstall entry is left unfinished: its run does not go on");
        return true;
    }
    if (_input.createShortcut)
        createShortcuts();
    return true;
}

bool UninstallEntry::goesOn() const
{
    // An empty std::function would throw when called, so it is tested first and counts as
    // permission.
    return !_input.mayGoOn || _input.mayGoOn();
}

void UninstallEntry::copyUninstaller() const
{
    const std::string source = platform::programHostPath(uninstallerPath());
    // Our programs drop ".exe" on this host; the copy is named the same way.
    std::string target = platform::hostPath(uninstallerCopyPath());
    // When the program found has no ".exe", the last four characters of the target are cut:
    // gamex_uninstall.exe becomes gamex_uninstall. The size test comes first because size() - 4
    // would wrap around for a shorter name.
    if (source.size() < 4 || source.compare(source.size() - 4, 4, ".exe") != 0)
        target = target.substr(0, target.size() - 4);
    Poco::File copy(target);
    // The removal is not recursive: a non-empty folder at this name throws, and write() ends
    // before the registry is touched.
    if (copy.exists())
        copy.remove();
    Poco::File(source).copyTo(target);
}

bool UninstallEntry::writeRegistry() const
{
    const data::GameInfo& info = _input.info;
    // Each value is a commit of its own, which may wait for the store: the act is asked again
    // before each.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"UninstallString", uninstallString()},
        {"InstallLocation", _input.installPath},
        {"Publisher", kPublisher},
        {"DisplayName", info.name},
        {"ShortcutName", info.displayNameFirst + ";" + info.displayNameMiddle + ";" + info.displayNameLast},
        {"DriverPath", info.ln_chk_name},
        {"PatchUrl", info.url},
        {"DisplayIcon", iconPath()},
        {"HelpLink", kHelpLink}};
    // EstimatedSize counts units of 1024 bytes, rounded down: 1048575 bytes give 1023.
    const std::vector<std::pair<const char*, int>> numbers = {
        {"NoModify", 1},
        {"NoRepair", 1},
        {"EstimatedSize", static_cast<int>(static_cast<std::uint32_t>(info.size / 1024))}};
    platform::RegistryKey entry(entryKey());
    // List order is commit order. If the fourth question is answered with false, UninstallString,
    // InstallLocation and Publisher are stored and nothing after them; what was committed is not
    // rolled back.
    for (const auto& [name, text] : texts)
    {
        if (!goesOn())
            return false;
        entry.setString(name, text);
    }
    for (const auto& [name, number] : numbers)
    {
        if (!goesOn())
            return false;
        entry.setInt(name, number);
    }
    // Worked out before the next question, so a game without a command is finished without asking
    // again.
    const std::string before = beforeUninstallCommand();
    if (before.empty())
        return true;
    if (!goesOn())
        return false;
    entry.setString("BeforeUninstall", before);
    return true;
}

void UninstallEntry::createShortcuts() const
{
    const std::string name = _input.info.fileNameOfDisplayName();
    // A display name that gives no usable file name costs the game its shortcuts but not its
    // entry, which is already written.
    if (name.empty())
        return;
    const std::wstring file = common::toWide(name + ".desktop");
    const std::wstring target = common::toWide(_input.info.game_url);
    const std::wstring icon = common::toWide(iconPath());
    const common::network::Asker& user = _input.forUser;
    const Utilities::FolderUser walkUser = folderUserOf(user);
    // The desktop is the user's: found, made and written as that user, only while that user may
    // act; asked right before, as the folder's making asks again.
    if (goesOn() && common::network::mayStillAct(user))
    {
        const std::wstring desktop = Helper::GetCommonDesktopPath(user.uid);
        // An existing entry is the user's now: it stays as it is.
        if (!desktop.empty() && common::network::mayStillAct(user))
            Helper::CreateShortcut(desktop + L"\\" + file, target, std::wstring(), icon, true, walkUser);
    }
    else
    {
        // A missing uid shows as 0 in this message.
        LOG_INFO(_logger, "no desktop shortcut: the run does not go on for user " << user.uid.value_or(0));
    }
    const std::wstring menu = Helper::GetCommonStartMenuPath();
    // This link depends on goesOn() alone, not on the user's right to act. CreateShortcut makes no
    // folders, so without Programs\zelvo there is no menu link; its result is ignored and write()
    // still returns true.
    if (!menu.empty() && goesOn())
        Helper::CreateShortcut(menu + L"\\Programs\\zelvo\\" + file, target, std::wstring(), icon, true, walkUser);
}

} // namespace service
