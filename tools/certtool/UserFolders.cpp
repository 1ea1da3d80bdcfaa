#include "tools/certtool/UserFolders.h"

#include <Poco/AutoPtr.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/IniFileConfiguration.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace certtool {

namespace {

const int kMostLinks = 40;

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
    std::reverse(pending.begin(), pending.end());
    std::string path;
    struct stat status
    {};
    int links = 0;
    while (!pending.empty())
    {
        const std::string part = pending.back();
        pending.pop_back();
        if (part == ".")
            continue;
        if (part == "..")
        {
            path = path.substr(0, path.rfind('/'));
            continue;
        }
        const std::string next = path + "/" + part;
        if (::lstat(next.c_str(), &status) != 0)
            return next + ": " + std::strerror(errno);
        if (!S_ISLNK(status.st_mode))
        {
            path = next;
            continue;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(next.c_str(), target, sizeof target - 1);
        if (!isRootsOwnLink(status, path, uid) || length <= 0 || ++links > kMostLinks)
            return "reached through the symbolic link " + next;
        const std::string text(target, static_cast<std::size_t>(length));
        if (text[0] == '/')
            path.clear();
        const std::vector<std::string> inner = components(text);
        pending.insert(pending.end(), inner.rbegin(), inner.rend());
    }
    if (::lstat(path.empty() ? "/" : path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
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
