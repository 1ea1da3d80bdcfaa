// Replacing a file as MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) does
// after writing a temporary file: readers, and the file after a crash or power loss, show
// either the old content or the new one, never a part or a mix.
//
// The bytes go to a fresh temporary file beside the target (".<name>.<random>", created with
// O_EXCL | O_NOFOLLOW, so a planted file or link is never written through), which gets its
// owner and mode before any byte is written, is written whole and synced, is renamed over the
// target, and the folder is synced so that the rename itself survives. On any failure the
// temporary file is removed and the target is left as it was. A symbolic link is replaced
// the same way.
#pragma once

#include "platform/Session.h"

#include <optional>
#include <string>

namespace platform {

struct ReplaceOptions
{
    // Exact mode of the new file, whatever the umask.
    unsigned mode = 0644;
    // Owner of the new file; -1 keeps the caller's user (or group).
    long uid = -1;
    long gid = -1;
    // When set, the temporary file is made as this user (createFileAsUser): in a folder of the
    // user's, root's new file is the user's from its making, and the user's rights decide.
    std::optional<SessionUser> asUser = std::nullopt;
    // When set, an existing target is kept and wins (the new file is linked, not renamed, into
    // place): of several processes creating the same file at once, exactly one succeeds.
    bool keepExisting = false;
};

// Puts bytes at hostPath (a host path; its folder must exist). 0, or an errno value: EEXIST
// when keepExisting found a target already there (nothing changed), EISDIR when the target
// is a folder, what open, write, fsync or rename reported otherwise. Only a failing sync of
// the folder is reported after the new file is in place.
int replaceFile(const std::string& hostPath, const std::string& bytes, const ReplaceOptions& options = {});

// The same for the entry name (one name, no '/') of an open folder, for code that reaches a
// tree through descriptors only: the temporary file is made, and renamed, in that folder.
// EINVAL for a name that is no single entry's.
int replaceFileAt(int folder, const std::string& name, const std::string& bytes, const ReplaceOptions& options = {});

// Puts a symbolic link to target at linkHostPath (a host path; its folder must exist) the same
// way: the link is made under a temporary name beside it and renamed over whatever entry is
// there (a file or a link, never followed), then the folder is synced. A reader finds the
// former entry or the new link, never none. 0, or an errno value: EISDIR when a folder is
// there, what symlink or rename reported otherwise. On failure the temporary link is removed
// and the entry is left as it was.
int replaceLink(const std::string& linkHostPath, const std::string& target);

// Gives a file (or any entry) a new name on the same file system, replacing a file there, as
// MoveFileExW(MOVEFILE_REPLACE_EXISTING) does within a volume; links are moved, not followed.
// 0, or rename's errno value: ENOENT when from is missing, EXDEV across file systems, EISDIR
// when a folder is at to. Nothing changes on failure.
int moveFile(const std::string& fromHostPath, const std::string& toHostPath);

// The same between open folders: fromName in fromFolder takes the name toName in toFolder
// (descriptors of folders, or AT_FDCWD), for code that reaches a tree through descriptors only.
int moveFileAt(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName);

} // namespace platform
