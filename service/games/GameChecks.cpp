// The evaluation of one dependency check of a game (GameManager::checkPassed).
#include "service/games/GameManager.h"

#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/Utilities.h"
#include "platform/FileVersion.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "service/games/ActingUser.h"
#include "service/games/SafeText.h"
#include "service/games/Versions.h"

#include <Poco/Logger.h>
#include <Poco/String.h>

#include <cctype>

#include <sys/stat.h>

namespace service {

namespace {

// A drive ("C:\x", also "C:x") or a root ("\x", "/x", "\\server\share"): such a path is
// read as the descriptor gives it, never under the game's folder.
bool isAbsoluteWindowsPath(const std::string& path)
{
    const bool drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
    return drive || (!path.empty() && (path[0] == '\\' || path[0] == '/'));
}

// The version of the open file ("1.2.3.4"), or the Windows error code of the read.
std::uint32_t fileVersion(const platform::Descriptor& file, std::string& version)
{
    std::uint16_t parts[4] = {0, 0, 0, 0};
    const std::uint32_t code = platform::getFileVersion(file.get(), parts);
    if (code == 0)
        version = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "."
                  + std::to_string(parts[3]);
    return code;
}

// The open file's modification time in seconds.
std::int64_t fileTime(const platform::Descriptor& file)
{
    struct stat status
    {};
    return ::fstat(file.get(), &status) == 0 ? static_cast<std::int64_t>(status.st_mtime) : 0;
}

// A check made for an act (a run's, a page's, a component's installer's) walks its files for the
// user that act is for; the service's own checks for the session user served.
Utilities::FolderUser checksUser()
{
    return service::folderUserOf(common::network::currentActingUser());
}

std::string registryValue(const std::string& keyPath, const std::string& name)
{
    platform::RegistryKey key(keyPath, true);
    if (!key.exists() || !key.exists(name))
        return std::string();
    return key.getString(name);
}

} // namespace

bool GameManager::checkPassed(const data::CheckInfo& check)
{
    std::string found;
    auto readVersion = [&](const std::string& path) {
        // Outside any game folder: its folder walked, so that nothing on its way is another
        // account's to change, and read from there.
        const platform::Descriptor file = Utilities::openHeldFile(path, logger(), checksUser());
        std::string version;
        const std::uint32_t code = file.get() < 0 ? platform::ERROR_FILE_NOT_FOUND : fileVersion(file, version);
        if (code != 0)
        {
            LOG_ERROR(logger(), "The version of \"" << path
                                                    << "\" cannot be read (a regular file in folders only root "
                                                       "and the session user may change). additional info: "
                                                    << common::getSystemErrorText(code));
            return false;
        }
        found = version;
        return true;
    };

    if (check.source == "file")
    {
        if (!isAbsoluteWindowsPath(check.path))
        {
            // Below the game's folder, reached through the folder's walk: nothing there is
            // looked up again by its path text.
            const std::string folder = installPath();
            const Utilities::HeldFolder held =
                folder.empty() ? Utilities::HeldFolder()
                               : Utilities::holdFolder(folder, Utilities::MissingFolders::Refuse, logger(),
                                                       Utilities::FolderUse::Write, checksUser());
            const platform::Descriptor file = held ? held.openFile(check.path, logger()) : platform::Descriptor();
            if (file.get() < 0)
                return false;
            if (check.compare_type == "presence")
                return true;
            std::string version;
            found = fileVersion(file, version) == 0 ? version : std::to_string(fileTime(file));
        }
        else if (!readVersion(check.path))
            return false;
    }
    else
    {
        found = registryValue(check.path, check.key);
        if (check.source == "regfile" && !readVersion(found))
            return false;
    }

    LOG_INFO(logger(), "checkPassed - checking [" << found << " with " << check.value << "]");
    if (check.compare_type == "min-version")
    {
        const std::string lowered = Poco::toLower(found);
        if (Helper::CompareVersions(lowered, Poco::toLower(check.value)) >= 0)
        {
            LOG_INFO(logger(), "checkPassed - [" << lowered << " >= " << check.value << "]");
            return true;
        }
        LOG_INFO(logger(), "min-version check not passed");
        return false;
    }
    if (data::safeRegexMatch(found, check.valuePattern))
    {
        LOG_INFO(logger(), "checkPassed - matched [" << found << " with " << check.value << "]");
        return true;
    }
    LOG_INFO(logger(), "regex_match check not passed");
    return false;
}

} // namespace service
