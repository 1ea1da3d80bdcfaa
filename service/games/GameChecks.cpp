// The evaluation of one dependency check of a game (GameManager::checkPassed).
#include "service/games/GameManager.h"

#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/Utilities.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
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

// The file's modification time in seconds, when it exists.
bool fileTime(const std::string& path, std::int64_t& seconds)
{
    try
    {
        struct stat status
        {};
        if (::stat(platform::hostPath(path).c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            return false;
        seconds = static_cast<std::int64_t>(status.st_mtime);
        return true;
    }
    catch (...)
    {
        return false;
    }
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
        std::string version;
        const int code = Utilities::getFileVersion(path, version);
        if (code != 0)
        {
            LOG_ERROR(logger(), "Utilities::getFileVersion function call failed with param \""
                                    << path << "\". additional info: "
                                    << common::getSystemErrorText(static_cast<std::uint32_t>(code)));
            return false;
        }
        found = version;
        return true;
    };

    if (check.source == "file")
    {
        if (!isAbsoluteWindowsPath(check.path))
        {
            const std::string full = installPath() + "\\" + check.path;
            std::int64_t modified = 0;
            if (fileTime(full, modified))
            {
                if (check.compare_type == "presence")
                    return true;
                std::string version;
                found = Utilities::getFileVersion(full, version) == 0 ? version : std::to_string(modified);
            }
        }
        if (found.empty() && !readVersion(check.path))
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
