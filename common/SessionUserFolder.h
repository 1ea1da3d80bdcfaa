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

// Whether Windows could have the folders of the path ("D:\Games\Foo"): no name below the drive
// holds a control character or one of ?|*<>":, ends in a blank or a dot, or is a device's
// (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, COM and LPT with a superscript 1 to 3; in
// any case, with any extension: "nul.txt"), which Windows refuses as file names. "." and ".."
// are steps of the path, not names.
bool windowsAllowsFolderPath(const std::string& path);

// Whether the host could have the folders of the path: its host form (platform::hostPath) is
// shorter than PATH_MAX bytes, and every name still to be made fits the name limit in bytes of
// the file system it would be made on (pathconf of the nearest existing folder; NAME_MAX when
// that cannot be asked). Windows counts a name's limit of 255 in UTF-16 units, so a name of 100
// CJK characters (300 bytes in UTF-8) is one Windows takes and Linux does not. A path without a
// host form (no known drive): false.
bool hostAllowsFolderPath(const std::string& path);

// Creates the folder of a Windows path ("D:\Games\Foo") and its missing parents; an existing
// folder is success. owner null: no owner is changed and nothing is checked beyond the file
// system's own permissions. 0 or an errno value: EINVAL for a path without a known drive or
// with a name Windows refuses (windowsAllowsFolderPath),
// ENOTDIR when a component is a file, ELOOP for a link, EACCES when the owner may not create
// folders where one is missing, ENAMETOOLONG for a path the host cannot have
// (hostAllowsFolderPath); a refusal makes nothing. failedAt (when given) names the host folder where it failed.
int createFolderForUser(const std::string& path, const platform::SessionUser* owner, std::string* failedAt = nullptr);

// Whether tryCreateSessionUserFolder would take the path, found without making or changing
// anything: the folders on the way pass the rules of createFolderForUser, and the folder, or
// where its missing folders would be made, is one the user may reach and write in, as the
// kernel decides for that user (a 0700 folder on the way, a read-only mount and ACLs count).
// The user is the active session's when the process runs as root, else the process itself.
// A refusal is logged as tryCreateSessionUserFolder logs it and gives false.
bool sessionUserMayHaveFolder(const std::string& path, Poco::Logger& logger);

// Whether users other than the session user (as for sessionUserMayHaveFolder) and root may
// write in the folder of the path, where they could put a library the game loads, or swap it
// for their own: the folder exists and belongs to another user (who may change its mode), or
// its mode lets others write (o+w, with the sticky bit too), or its group may write (g+w) and
// that group may hold someone else; or a folder above it, up to the host's "/" (where links
// lead as well as where they are), is another user's or lets others write without the sticky
// bit, so they could rename the game folder or a folder above it away. The way counts as written
// and as the host resolves it, one link at a time: the folder each link lies in, its target and
// the target's parents; a link of another user's (not the user or root) is theirs to swap. A
// group holds only the user and root when it is the user's own (the user's primary group, named
// as the user) or root's (gid 0), lists no other member and is no other account's primary group
// (the passwd database). With an access ACL the group bits are the mask of
// its named entries: write through a named user other than the user and root, or through the
// owning or a named group that may hold someone else, counts as others' write. A folder not
// there yet (made 0755 for the user) is judged by the folders above it; a link or a file:
// false, as sessionUserMayHaveFolder answers them. A folder others may write in is logged at
// error priority ("The folder '<path>' may be written by users other than ...").
bool othersMayWriteFolder(const std::string& path, Poco::Logger& logger);

// The same for the active session's user when the process runs as root; as root without a
// session user the folders stay root's (a warning). A path sessionUserMayHaveFolder refuses
// creates nothing. Each missing folder is made by a mkdir that must make it: one that another
// made meanwhile is met as found. Every folder walked from the drive's folder down, found or
// made, is judged on its open descriptor as othersMayWriteFolder judges a path (the folder itself
// and its way), and one that fails is not used ("The folder '<path>' may be written by users
// other than ..."). Then the folder must be one that user (or, without one, the process itself)
// may write in, the way there included. A failure is logged at error priority
// ("Failed to create folder '<path>', Details: ...", or "The folder '<path>' is not writable
// for ...") and gives false.
bool tryCreateSessionUserFolder(const std::string& path, Poco::Logger& logger);

} // namespace Utilities
