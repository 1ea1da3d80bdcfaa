// Desktop and menu shortcuts. A Windows shell link has no Linux equal: a shortcut here is a
// freedesktop entry of type Link (a .desktop file) that opens its target address; nothing is
// ever executed through it. The all-users desktop is the desktop folder of the user the caller
// names and the all-users start menu the system's applications folder. Stateless; any thread.
#pragma once

#include "common/HeldFolder.h"
#include "platform/SessionUser.h"

#include <optional>
#include <string>

namespace Helper {

// Writes the entry at linkPath (Windows or host path; its folder must exist: a missing folder
// is a failure, never created here). The entry is written whole or not at all (temporary file,
// then rename), made as the user (user.account; none: root) except in a folder of root's alone
// (the menu), so that an entry in the user's desktop is the user's and one the user could not
// write is not written. The name
// shown is the file name without its extension. False, with nothing written, when the folder
// is missing, the path cannot be mapped, or a text holds a control character (which would add
// lines to the entry). An empty iconPath writes no icon. The folder is reached by the walk of
// HeldFolder.h (FolderUse::Run) for that user: one that others could change, or a link below a
// drive on its way, is refused. keepExisting: an entry already there is left as it is (true).
bool CreateShortcut(const std::wstring& linkPath, const std::wstring& targetPath, const std::wstring& description,
                    const std::wstring& iconPath, bool keepExisting = false,
                    const Utilities::FolderUser& user = Utilities::seatFolderUser());

// The all-users desktop of the user (an act's, by its uid; none: the machine's) and the
// all-users start menu (created when missing), Windows form; empty after a logged warning when
// they cannot be had.
std::wstring GetCommonDesktopPath(std::optional<unsigned> uid);
std::wstring GetCommonStartMenuPath();

// The all-users desktop of whoever is at the seat, for a caller that acts for that user (tests,
// tools). Read where it is called: the rules check refuses it in code that ships.
inline std::wstring GetCommonDesktopPath()
{
    unsigned uid = 0;
    return GetCommonDesktopPath(platform::activeSessionUser(uid) ? std::optional<unsigned>(uid) : std::nullopt);
}

} // namespace Helper
