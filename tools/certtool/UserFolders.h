// Checks on the folders of the session user that the installer, running as root, has written
// there by that user: they must be the user's own and reached without a symbolic link that
// the user or others could have planted, so that root is never led to act on somebody else's
// files.
#pragma once

#include <string>

namespace certtool {

// "" when folder (an absolute host path) is a folder owned by uid whose components are no
// symbolic links, or links of root's own in folders only root can change (such as /home to
// /var/home), whose targets pass the same check; otherwise the reason it is refused, for the
// log.
std::string userFolderRefusal(const std::string& folder, unsigned uid);

// The folder of the first Firefox profile listed in profilesIni: key "Path" of section
// "Profile0"; relative to firefoxDataFolder unless "IsRelative" is 0, when the path is the
// folder itself. Throws the framework's exception when the file cannot be read or the key is
// missing.
std::string firstProfileFolder(const std::string& profilesIni, const std::string& firefoxDataFolder);

} // namespace certtool
