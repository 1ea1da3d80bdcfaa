#include "service/games/FolderGuards.h"

#include "common/UpdaterFolders.h"
#include "platform/OwnFolder.h"
#include "platform/Paths.h"
#include "service/games/GMG.h"
#include "service/games/GameManager.h"
#include "service/settings/Settings.h"

#include <sys/stat.h>

#include <cctype>

namespace service {

namespace {

std::string withoutLastSeparator(const std::string& folder)
{
    std::string text = folder;
    while (text.size() > 3 && (text.back() == '\\' || text.back() == '/'))
        text.pop_back();
    return text;
}

// The host path of a folder the service keeps, or empty for one the platform refuses.
std::string hostOf(const std::string& path)
{
    try
    {
        return platform::hostPath(path);
    }
    catch (const std::exception&)
    {
        return std::string();
    }
}

bool sameText(const std::string& left, const std::string& right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        if (std::tolower(static_cast<unsigned char>(left[i])) != std::tolower(static_cast<unsigned char>(right[i])))
            return false;
    }
    return true;
}

bool sameFolder(const std::string& left, const std::string& right)
{
    if (sameText(withoutLastSeparator(left), withoutLastSeparator(right)))
        return true;
    struct stat one;
    struct stat other;
    const std::string leftHost = hostOf(left);
    const std::string rightHost = hostOf(right);
    return !leftHost.empty() && !rightHost.empty() && ::stat(leftHost.c_str(), &one) == 0
        && ::stat(rightHost.c_str(), &other) == 0 && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

std::string inside(const std::string& folder, const std::string& name)
{
    return withoutLastSeparator(folder) + "\\" + name;
}

bool holdsMetadata(const std::string& folder)
{
    struct stat info;
    const std::string host = hostOf(inside(folder, Patcher::kMetadataFolderName));
    return !host.empty() && ::lstat(host.c_str(), &info) == 0;
}

} // namespace

bool updaterWorksIn(const std::string& folder)
{
    if (folder.empty())
        return false;
    const std::string lockFile =
        inside(inside(folder, Patcher::kMetadataFolderName), Patcher::kUpdaterLockFileName);
    const std::string host = hostOf(lockFile);
    return !host.empty() && platform::isLockedFile(host);
}

int otherInstallationIn(const GMG& registry, int gameId, const std::string& folder)
{
    if (folder.empty())
        return 0;
    for (const int id : registry.gameIds())
    {
        if (id == gameId)
            continue;
        const std::shared_ptr<GameManager> other = registry.get(id);
        if (!other)
            continue;
        const std::string otherFolder = other->installPath();
        if (otherFolder.empty() || !sameFolder(otherFolder, folder))
            continue;
        if (!other->settings()->getString("last_version", "").empty() || holdsMetadata(folder))
            return id;
    }
    return 0;
}

} // namespace service
