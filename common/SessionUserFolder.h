// Folders that a program of the active session's user writes into (a game folder, which the
// updater fills as that user): the folder and its missing parents below the drive's root are
// made with mode 0755 and, when the service runs as root, owned by the session user. Folders
// that were already there keep their owner and mode.
//
// Guarantees:
// - No component below the drive's root is followed through a symbolic link (ELOOP), so the
//   folders cannot be made, and handed over, somewhere else.
// - Root hands a new folder to the user only where the user could have made it (a folder the
//   user may write to, by its mode bits) or where games go: a drive's root folder, except the
//   machine folders' names there (Windows, ProgramData, Program Files, Program Files (x86),
//   Users) and except a drive that maps the whole host file system ("/"). Elsewhere nothing is
//   created (EACCES): a page must not get the user a folder that root trusts (/etc/...).
// - A process that is not root creates the folders as itself and changes no owner.
// Free functions; any thread.
#pragma once

#include "platform/Session.h"

#include <string>

namespace Poco {
class Logger;
}

namespace Utilities {

// Creates the folder of a Windows path ("D:\Games\Foo") and its missing parents; an existing
// folder is success. owner null: no owner is changed and nothing is checked beyond the file
// system's own permissions. 0 or an errno value: EINVAL for a path without a known drive,
// ENOTDIR when a component is a file, ELOOP for a link, EACCES when the owner may not create
// folders where one is missing. failedAt (when given) names the host folder where it failed.
int createFolderForUser(const std::string& path, const platform::SessionUser* owner,
                        std::string* failedAt = nullptr);

// The same for the active session's user when the process runs as root; as root without a
// session user the folders stay root's (a warning). A failure is logged at error priority
// ("Failed to create folder '<path>', Details: ...") and gives false.
bool tryCreateSessionUserFolder(const std::string& path, Poco::Logger& logger);

} // namespace Utilities
