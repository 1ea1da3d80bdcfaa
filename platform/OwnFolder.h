// A program's own folder inside a folder that others can write to (the updater's metadata and
// temporary folders inside a game folder), and the advisory lock that lets one program at a
// time work in such a folder.
//
// - Every step is descriptor-relative and follows no link: a symbolic link (or any other
//   non-folder) where the own folder belongs is removed and the folder made anew; links
//   found inside it are removed, never followed.
// - The lock is flock on a file in the own folder: the kernel releases it when its holder
//   dies, so a crashed holder never leaves the folder locked.
// Free functions and a move-only holder; no shared state.
#pragma once

#include "platform/Folders.h"

#include <string>

namespace platform {

// Removes what stands at name below the open folder parent unless it is a folder (a link is
// removed itself). 1 when something was removed, 0 when not, -1 with errno set.
int removeUnlessFolder(int parent, const std::string& name);

// Opens the folder name below the open folder parent; a link or a file there is removed first
// and a missing folder is created with mode. replaced (when given) tells whether something
// was removed. The descriptor, or -1 with errno set.
int openOwnFolder(int parent, const std::string& name, unsigned mode, bool* replaced = nullptr);

// Removes every symbolic link below the open folder, at any depth, following none. The number
// removed, or -1 with errno set.
int removeLinksBelow(int folder);

// Takes the exclusive lock of the file name in the open folder (created with mode 0644 when
// missing, never through a link) without waiting. The locked file's descriptor, which holds
// the lock until closed; -1 with errno EWOULDBLOCK when another open file holds it, or with
// the error of the failed call.
int tryLockBelow(int folder, const std::string& name);

// Whether an open file holds the lock of the file at the host path; a missing file is not
// locked. Takes no lock that outlives the call and creates nothing.
bool isLockedFile(const std::string& hostPath);

} // namespace platform
