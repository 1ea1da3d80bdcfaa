#include "service/games/FolderGuards.h"

#include "common/Log.h"
#include "common/UpdaterFolders.h"
#include "platform/OwnFolder.h"
#include "platform/Paths.h"
#include "service/games/GMG.h"
#include "service/games/Game.h"
#include "service/games/GameManager.h"
#include "service/settings/Settings.h"

#include <Poco/Exception.h>
#include <Poco/UTF8String.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <vector>

namespace service {

namespace {

std::string withoutLastSeparator(const std::string& folder)
{
    std::string text = folder;
    while (text.size() > 3 && (text.back() == '\\' || text.back() == '/'))
        text.pop_back();
    return text;
}

// The host form of a folder the service keeps. Empty and not unknown: the path names nothing on
// the disc (no drive it names is known, or it is no Windows path). Unknown: the host refused it
// otherwise (a name that matches several entries by case, a folder that cannot be read), so what
// is there cannot be told: it counts as something there, never as nothing.
struct HostForm
{
    std::string path;
    bool unknown = false;
};

bool namesKnownDrive(const std::string& path)
{
    const unsigned char letter = path.empty() ? 0 : static_cast<unsigned char>(path[0]);
    return path.size() >= 2 && path[1] == ':' && std::isalpha(letter) != 0
           && !platform::driveFolder(static_cast<char>(letter)).empty();
}

HostForm hostOf(const std::string& path)
{
    try
    {
        return HostForm{platform::hostPath(path), false};
    }
    catch (const std::exception&)
    {
        return HostForm{std::string(), namesKnownDrive(path)};
    }
}

// Whether a look-up's errno means that nothing is there.
bool nothingThere(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// The names of a Windows path, its drive first, empty and "." names dropped.
std::vector<std::string> windowsNames(const std::string& path)
{
    std::vector<std::string> names;
    std::string current;
    for (const char c : path + "\\")
    {
        if (!platform::isSeparator(c))
        {
            current += c;
            continue;
        }
        if (!current.empty() && current != ".")
            names.push_back(current);
        current.clear();
    }
    return names;
}

// The folder itself or one below it, by their Windows names (compared as Windows compares
// them, the one rule of platform::sameWindowsName; separators ignored).
bool namedWithin(const std::string& folder, const std::string& outer)
{
    const std::vector<std::string> inner = windowsNames(folder);
    const std::vector<std::string> top = windowsNames(outer);
    if (top.empty() || inner.size() < top.size())
        return false;
    for (std::size_t i = 0; i < top.size(); ++i)
        if (!platform::sameWindowsName(inner[i], top[i]))
            return false;
    return true;
}

// Every host path the folder may name: a name that matches several entries by case names each
// of them. None: no known drive, no Windows path. Too many spellings to tell: unknown.
constexpr std::size_t kMostSpellings = 16;

struct HostForms
{
    std::vector<std::string> paths;
    bool unknown = false;
};

HostForms hostFormsOf(const std::string& path)
{
    try
    {
        return HostForms{platform::hostPathsByCase(path, kMostSpellings), false};
    }
    catch (const Poco::RangeException&)
    {
        return HostForms{{}, true};
    }
    catch (const std::exception&)
    {
        return HostForms{};
    }
}

std::string hostParent(const std::string& host)
{
    const std::string::size_type slash = host.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : host.substr(0, slash);
}

// The same on the disc: the nearest existing folder of the path, or one above it, is outer
// (links and other names of one folder count). A name that matches several folders by case
// names each of them, on either side; a folder on the way that cannot be looked up counts as
// outer: an error is not "elsewhere", nor is a name with too many spellings to tell.
bool foundWithinHost(const std::string& start, const std::string& outer)
{
    struct stat top;
    if (::stat(outer.c_str(), &top) != 0)
        return !nothingThere(errno);
    for (std::string host = start;; host = hostParent(host))
    {
        struct stat info;
        if (::stat(host.c_str(), &info) == 0)
        {
            if (info.st_dev == top.st_dev && info.st_ino == top.st_ino)
                return true;
        }
        else if (!nothingThere(errno))
        {
            return true;
        }
        if (host == "/")
            return false;
    }
}

bool foundWithin(const std::string& folder, const std::string& outer)
{
    const HostForms outerHosts = hostFormsOf(outer);
    const HostForms starts = hostFormsOf(folder);
    if (outerHosts.unknown || starts.unknown)
        return true;
    for (const std::string& start : starts.paths)
        for (const std::string& top : outerHosts.paths)
            if (foundWithinHost(start, top))
                return true;
    return false;
}

bool within(const std::string& folder, const std::string& outer)
{
    return namedWithin(folder, outer) || foundWithin(folder, outer);
}

std::string inside(const std::string& folder, const std::string& name)
{
    return withoutLastSeparator(folder) + "\\" + name;
}

// A metadata folder that cannot be looked for counts as one.
bool holdsMetadata(const std::string& folder)
{
    struct stat info;
    const HostForm host = hostOf(inside(folder, Patcher::kMetadataFolderName));
    if (host.unknown)
        return true;
    return !host.path.empty() && (::lstat(host.path.c_str(), &info) == 0 || !nothingThere(errno));
}

// Persisted statuses of a run under way (the service ended during it, or it goes on).
constexpr int kUpdateRunning = 1;
constexpr int kFullRunning = 4;

// What a game's record keeps of an installation in its folder. A number that does not read
// counts as one: the record is all that is known of that folder.
bool recordedInstallation(const setting::Settings& record, const std::string& folder)
{
    if (!record.getString("last_version", "").empty() || holdsMetadata(folder))
        return true;
    try
    {
        const int status = record.getInt("status", GameManager::kDefaultPersistedStatus);
        return record.getInt("lcstatus", 0) > 0 || status == kUpdateRunning || status == kFullRunning;
    }
    catch (const Poco::Exception&)
    {
        return true;
    }
}

// Whether the folder is there with anything in it: a folder that cannot be read, or whose name
// cannot be told (one that matches several by case), counts as one that holds something.
bool holdsEntries(const std::string& folder)
{
    const HostForm host = hostOf(folder);
    if (host.unknown)
        return true;
    if (host.path.empty())
        return false;
    DIR* listing = ::opendir(host.path.c_str());
    if (listing == nullptr)
        return !nothingThere(errno);
    bool found = false;
    while (const struct dirent* entry = ::readdir(listing))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
        {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

// A record the game itself wrote under a name the configuration gave it before: it holds the
// game's id. A record without one (written before records held ids) names no game: its
// uninstall entry names a distribution address, which two games may share, and a name the
// configuration no longer gives cannot be matched against the current one. A number that does
// not read names no game.
bool recordOfGame(const setting::Settings& record, int gameId)
{
    try
    {
        const int recordedId = record.getInt(GameManager::kRecordGameIdKey, 0);
        return recordedId != 0 && recordedId == gameId;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Files of one game inside the other's folder, either way round, mix the two.
bool overlapping(const std::string& folder, const std::string& otherFolder)
{
    return !otherFolder.empty() && (within(folder, otherFolder) || within(otherFolder, folder));
}

// A record's name as the store tells one from another: a dot and a backslash both part keys,
// and names are compared as the registry does, case folded.
std::string recordKeyOf(const std::string& name)
{
    std::string text = Poco::UTF8::toLower(name);
    std::replace(text.begin(), text.end(), '\\', '.');
    return text;
}

// The names of the records below the records' key, as dotted paths: a name with a dot is kept
// as nested keys. A key with nothing below it is a value (or an empty key), no record.
void collectRecordNames(const setting::Settings& store, const std::string& name, const std::vector<std::string>& below,
                        std::vector<std::string>& names)
{
    for (const std::string& child : below)
    {
        const std::string childName = name.empty() ? child : name + "." + child;
        const std::vector<std::string> grandchildren =
            store.keys(std::string(GameManager::kRecordsKey) + "." + childName);
        if (grandchildren.empty())
            continue;
        names.push_back(childName);
        collectRecordNames(store, childName, grandchildren, names);
    }
}

} // namespace

bool updaterWorksIn(const std::string& folder)
{
    if (folder.empty())
        return false;
    const std::string lockFile = inside(inside(folder, Patcher::kMetadataFolderName), Patcher::kUpdaterLockFileName);
    const HostForm host = hostOf(lockFile);
    // A lock that cannot be looked for may be held.
    return host.unknown || (!host.path.empty() && platform::isLockedFile(host.path));
}

std::optional<OtherInstallation> otherInstallationIn(const GMG& registry, const setting::Settings& store, int gameId,
                                                     const std::string& folder)
{
    if (folder.empty())
        return std::nullopt;
    // The listed games, and the names of their records: a record of none of them belongs to a
    // game the configuration no longer lists.
    std::set<std::string> listed;
    for (const int id : registry.gameIds())
    {
        const std::shared_ptr<GameManager> other = registry.get(id);
        if (!other)
            continue;
        listed.insert(recordKeyOf(other->recordName()));
        if (id == gameId)
            continue;
        const std::string otherFolder = other->installPath();
        // An operation accepted and not finished may not have made anything yet.
        if (overlapping(folder, otherFolder)
            && (other->liveStatus() != kIdle || recordedInstallation(*other->settings(), otherFolder)))
            return OtherInstallation{id, other->gameName(), otherFolder};
    }
    std::vector<std::string> names;
    collectRecordNames(store, std::string(), store.keys(GameManager::kRecordsKey), names);
    for (const std::string& name : names)
    {
        if (listed.count(recordKeyOf(name)) != 0)
            continue;
        const std::shared_ptr<setting::Settings> record =
            store.createView(std::string(GameManager::kRecordsKey) + "." + name);
        const std::string otherFolder = record->getString("path", "");
        if (!overlapping(folder, otherFolder) || recordOfGame(*record, gameId))
            continue;
        // Nothing of a game that is gone runs: only its files, while they are there, count.
        if (recordedInstallation(*record, otherFolder) && holdsEntries(otherFolder))
            return OtherInstallation{0, name, otherFolder};
    }
    return std::nullopt;
}

Utilities::HeldFolder gameMayUseFolder(const GMG& registry, const setting::Settings& store, int gameId,
                                       const std::string& folder, Utilities::MissingFolders missing,
                                       Poco::Logger& logger, const Utilities::FolderUser& user)
{
    if (const std::optional<OtherInstallation> other = otherInstallationIn(registry, store, gameId, folder))
    {
        const std::string owner =
            other->gameId != 0 ? std::to_string(other->gameId) : "'" + other->name + "' (no longer listed)";
        const std::string reason =
            "it holds, lies in or contains the installation of game " + owner + " in '" + other->folder + "'";
        LOG_ERROR(logger, "The folder '" << folder << "' holds, lies in or contains the installation of game " << owner
                                         << " in '" << other->folder << "'; it is not the folder of game " << gameId);
        return Utilities::refusedFolder(folder, EEXIST, reason);
    }
    // Another user could put a library the game loads beside it, or its own folder in its place.
    return Utilities::holdFolder(folder, missing, logger, Utilities::FolderUse::Write, user);
}

} // namespace service
