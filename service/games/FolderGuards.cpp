#include "service/games/FolderGuards.h"

#include "common/UpdaterFolders.h"
#include "platform/AsciiText.h"
#include "platform/OwnFolder.h"
#include "platform/Paths.h"
#include "service/games/GMG.h"
#include "service/games/Game.h"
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
        if (platform::asciiLower(left[i]) != platform::asciiLower(right[i]))
            return false;
    }
    return true;
}

std::string windowsForm(const std::string& folder)
{
    std::string text = withoutLastSeparator(folder);
    for (char& c : text)
        c = c == '/' ? '\\' : c;
    return text;
}

// The folder itself or one below it, by their Windows names (letter case and separators
// ignored).
bool namedWithin(const std::string& folder, const std::string& outer)
{
    const std::string inner = windowsForm(folder);
    const std::string top = windowsForm(outer);
    if (inner.size() < top.size() || !sameText(inner.substr(0, top.size()), top))
        return false;
    return inner.size() == top.size() || top.back() == '\\' || inner[top.size()] == '\\';
}

std::string hostParent(const std::string& host)
{
    const std::string::size_type slash = host.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : host.substr(0, slash);
}

// The same on the disc: the nearest existing folder of the path, or one above it, is outer
// (links and other names of one folder count).
bool foundWithin(const std::string& folder, const std::string& outer)
{
    struct stat top;
    const std::string outerHost = hostOf(outer);
    std::string host = hostOf(folder);
    if (outerHost.empty() || host.empty() || ::stat(outerHost.c_str(), &top) != 0)
        return false;
    for (;;)
    {
        struct stat info;
        if (::stat(host.c_str(), &info) == 0 && info.st_dev == top.st_dev && info.st_ino == top.st_ino)
            return true;
        if (host == "/")
            return false;
        host = hostParent(host);
    }
}

bool within(const std::string& folder, const std::string& outer)
{
    return namedWithin(folder, outer) || foundWithin(folder, outer);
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

// An operation accepted and not finished: the game is not idle (its updater may not have made
// anything yet), or a run was under way when the service last ended.
bool runUnderWay(GameManager& game)
{
    return game.liveStatus() != kIdle || game.isUpdating();
}

} // namespace

bool updaterWorksIn(const std::string& folder)
{
    if (folder.empty())
        return false;
    const std::string lockFile = inside(inside(folder, Patcher::kMetadataFolderName), Patcher::kUpdaterLockFileName);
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
        // Files of one game inside the other's folder, either way round, mix the two.
        if (otherFolder.empty() || !(within(folder, otherFolder) || within(otherFolder, folder)))
            continue;
        if (!other->settings()->getString("last_version", "").empty() || holdsMetadata(otherFolder)
            || runUnderWay(*other))
            return id;
    }
    return 0;
}

} // namespace service
