#include "tools/certtool/UserFolders.h"

#include <Poco/AutoPtr.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/IniFileConfiguration.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace certtool {

std::string userFolderRefusal(const std::string& folder, unsigned uid)
{
    if (folder.empty() || folder[0] != '/')
        return "not an absolute path: " + folder;
    const Poco::StringTokenizer parts(folder, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    std::string path;
    struct stat status {};
    if (parts.count() == 0)
        return "not a user's folder: " + folder;
    for (const std::string& part : parts)
    {
        if (part == "." || part == "..")
            return "not a plain path: " + folder;
        path += "/" + part;
        if (::lstat(path.c_str(), &status) != 0)
            return path + ": " + std::strerror(errno);
        if (S_ISLNK(status.st_mode))
            return "reached through the symbolic link " + path;
    }
    if (!S_ISDIR(status.st_mode))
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
