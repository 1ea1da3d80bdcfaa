// Replacing a file as MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) does
// after writing a temporary file: readers, and the file after a crash or power loss, show
// either the old content or the new one, never a part or a mix.
//
// The bytes go to a fresh temporary file beside the target (".<name>.<random>", created with
// O_EXCL | O_NOFOLLOW, so a planted file or link is never written through), which gets its
// owner and mode before any byte is written, is written whole and synced, is renamed over the
// target, and the folder is synced so that the rename itself survives. On any failure the
// temporary file is removed and the target is left as it was.
#pragma once

#include <string>

namespace platform {

struct ReplaceOptions
{
    // Exact mode of the new file, whatever the umask.
    unsigned mode = 0644;
    // Owner of the new file; -1 keeps the caller's user (or group).
    long uid = -1;
    long gid = -1;
    // When set, an existing target is kept and wins (the new file is linked, not renamed, into
    // place): of several processes creating the same file at once, exactly one succeeds.
    bool keepExisting = false;
};

// Puts bytes at hostPath (a host path; its folder must exist). 0, or an errno value: EEXIST
// when keepExisting found a target already there (nothing changed), EISDIR when the target
// is a folder, what open, write, fsync or rename reported otherwise. Only a failing sync of
// the folder is reported after the new file is in place.
int replaceFile(const std::string& hostPath, const std::string& bytes, const ReplaceOptions& options = {});

} // namespace platform
