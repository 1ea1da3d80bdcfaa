// The folder dialog on the user's desktop: a GTK 3 folder chooser, kept above other windows and
// presented with the X server's current time, so the window manager gives it the focus though
// another program started it. Main thread only.
#pragma once

#include <optional>
#include <string>

namespace ui {

struct FolderDialogOptions
{
    std::string title;
    std::string startFolder; // host folder; "" opens without one
    std::string iconFile;    // host file; a file GTK cannot read leaves the default icon
};

// Shows the dialog until the user chooses or cancels: the chosen host folder, or nullopt when
// cancelled or closed. Throws std::runtime_error when there is no display to show it on.
std::optional<std::string> chooseFolder(const FolderDialogOptions& options);

} // namespace ui
