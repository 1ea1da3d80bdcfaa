// Desktop and menu shortcuts. A Windows shell link has no Linux equal: a shortcut here is a
// freedesktop entry of type Link (a .desktop file) that opens its target address; nothing is
// ever executed through it. The all-users desktop is the active session user's desktop folder
// and the all-users start menu the system's applications folder. Stateless; any thread.
#pragma once

#include <string>

namespace Helper {

// Writes the entry at linkPath (Windows or host path; its folder must exist: a missing folder
// is a failure, never created here). The entry is written whole or not at all (temporary file,
// then rename), made as the session user except in a folder of root's alone (the menu), so
// that an entry in the user's desktop is the user's and one the user could not write is not
// written. The name
// shown is the file name without its extension. False, with nothing written, when the folder
// is missing, the path cannot be mapped, or a text holds a control character (which would add
// lines to the entry). An empty iconPath writes no icon. The folder is reached by the walk of
// HeldFolder.h (FolderUse::Run): one that others could change, or a link below a drive on its
// way, is refused. keepExisting: an entry already there is left as it is (true).
bool CreateShortcut(const std::wstring& linkPath, const std::wstring& targetPath, const std::wstring& description,
                    const std::wstring& iconPath, bool keepExisting = false);

// The all-users desktop and start-menu folders (created when missing), Windows form; empty
// after a logged warning when they cannot be had.
std::wstring GetCommonDesktopPath();
std::wstring GetCommonStartMenuPath();

} // namespace Helper
