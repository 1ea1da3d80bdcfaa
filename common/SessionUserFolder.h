// The older questions about a game folder, answered by the one walk of HeldFolder.h (which
// roads use directly): whether the session user may have the folder, whether others may write
// in it, and making it for the user. Besides, the checks of a folder's names that need no walk.
// Root hands a new folder to the user only where the user could have made it (a folder the
// user may write to, by its mode bits) or where games go: a drive's root folder, except the
// machine folders' names there (Windows, ProgramData, Program Files, Program Files (x86),
// Users) and except a drive that maps the whole host file system ("/"). Below the drive's root
// no link is followed (ELOOP). A process that is not root makes the folders as itself.
// Free functions; any thread.
#pragma once

#include <string>

namespace Poco {
class Logger;
}

namespace Utilities {

// Whether the host could have the folders of the path: its host form (platform::hostPath) is
// shorter than PATH_MAX bytes, and every name still to be made fits the name limit in bytes of
// the file system it would be made on (pathconf of the nearest existing folder; NAME_MAX when
// that cannot be asked). Windows counts a name's limit of 255 in UTF-16 units, so a name of 100
// CJK characters (300 bytes in UTF-8) is one Windows takes and Linux does not. A path without a
// host form (no known drive): false.
bool hostAllowsFolderPath(const std::string& path);

// holdFolder(path, MissingFolders::Judge) held: the folder, or where its missing folders would
// be made, passes the walk and is one the user may reach and write in, as the kernel decides
// for that user (a 0700 folder on the way, a read-only mount and ACLs count). Nothing is made.
// A refusal is logged as holdFolder logs it and gives false.
bool sessionUserMayHaveFolder(const std::string& path, Poco::Logger& logger);

// Whether users other than the session user and root could change the folder (write in it,
// put a library the game loads beside it, or swap it or a folder above it for their own): the
// walk's judgement alone (holdFolderAgainstOthers) refused it. Anything the walk cannot judge
// counts: a link below the drive, a file at a folder's name, an error, an ambiguous name. A
// folder not there yet is judged by the folders above it. Logged at error priority ("The folder
// '<path>' may be written by users other than ...", or why it could not be judged).
bool othersMayWriteFolder(const std::string& path, Poco::Logger& logger);

// holdFolder(path, MissingFolders::Make) held: the missing folders made 0755 for the session
// user (when root; without a session user they stay root's, with a warning), each judged once
// made, and the folder one the user may write in. A failure is logged at error priority
// ("Failed to create folder '<path>', Details: ...", "The folder '<path>' may be written by
// users other than ...", or "The folder '<path>' is not writable for ...") and gives false.
bool tryCreateSessionUserFolder(const std::string& path, Poco::Logger& logger);

} // namespace Utilities
