#include "tools/certtool/UserFolders.h"

#include "platform/Folders.h"

#include <Poco/AutoPtr.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/IniFileConfiguration.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace certtool {

namespace {

// A link of root's in a folder only root can change: neither the user nor others could have
// planted it. For a user who is root itself, no link is root's own.
bool isRootsOwnLink(const struct stat& link, const std::string& parent, unsigned uid)
{
    struct stat folder
    {};
    if (uid == 0 || link.st_uid != 0 || ::lstat(parent.empty() ? "/" : parent.c_str(), &folder) != 0)
        return false;
    const bool othersMayChange = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
    return S_ISDIR(folder.st_mode) && folder.st_uid == 0 && !othersMayChange;
}

std::vector<std::string> components(const std::string& path)
{
    const Poco::StringTokenizer parts(path, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return std::vector<std::string>(parts.begin(), parts.end());
}

} // namespace

std::string userFolderRefusal(const std::string& folder, unsigned uid)
{
    if (folder.empty() || folder[0] != '/')
        return "not an absolute path: " + folder;
    std::vector<std::string> pending = components(folder);
    if (pending.empty())
        return "not a user's folder: " + folder;
    for (const std::string& part : pending)
    {
        if (part == "." || part == "..")
            return "not a plain path: " + folder;
    }
    // Walked one component at a time; a link of root's own is followed, its target walked in turn.
    std::string path;
    const int error = platform::walkLinkByLink(
        folder,
        [uid](const platform::WayEntry& entry) {
            return !S_ISLNK(entry.info.st_mode) || isRootsOwnLink(entry.info, entry.folder, uid);
        },
        path);
    if (error == ECANCELED || error == ELOOP)
        return "reached through the symbolic link " + path;
    if (error != 0)
        return path + ": " + std::strerror(error);
    struct stat status
    {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return "not a folder: " + folder;
    if (status.st_uid != uid)
        return "not owned by the user (uid " + std::to_string(uid) + "): " + folder;
    return std::string();
}

std::string firstProfileFolder(const std::string& profilesIni, const std::string& firefoxDataFolder)
{
    Poco::AutoPtr<Poco::Util::IniFileConfiguration> profiles(new Poco::Util::IniFileConfiguration(profilesIni));
    const std::string path = profiles->getString("Profile0.Path");
    if (profiles->getString("Profile0.IsRelative", "1") == "0")
        return path;
    return firefoxDataFolder + "/" + path;
}

} // namespace certtool
