// Window labels: the text of another process's window, read and replaced by handle
// (GetWindowText / SetWindowText). A window is a label file in the user's runtime folder,
// "<runtime folder>/zelvo/window-labels/<handle in upper-case hexadecimal digits>"; the
// runtime folder is $XDG_RUNTIME_DIR, else /run/user/<uid> when it exists, else
// <machine root>/run/user/<uid>. The window's owner (the installer skin) creates the file
// and removes it with its window; a missing file means there is no such window and the calls
// fail without a trace, as window calls on a destroyed window do.
// Texts are UTF-8. Thread-safe; replacing a text is atomic for readers in other processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The handle for its hexadecimal text ("1A2B", "0x1a2b"); false for an empty or malformed
// text and for 0, which names no window.
bool parseWindowHandle(const std::string& text, std::uint64_t& handle);

// The label file of a handle.
std::string windowLabelPath(std::uint64_t handle);

// The window's text, cut to maxCharacters characters (code points); false when there is no
// such window or it cannot be read.
bool getWindowText(std::uint64_t handle, std::string& text, std::size_t maxCharacters = 1024);

// Replaces the window's text; false (nothing written) when there is no such window.
bool setWindowText(std::uint64_t handle, const std::string& text);

// For the window's owner: creates the window (its label file, in a private folder) with a
// text, or replaces the text of an existing one. False when the file cannot be written.
bool createWindowLabel(std::uint64_t handle, const std::string& text);
// For the window's owner: removes the window; true when it is gone.
bool destroyWindowLabel(std::uint64_t handle);

} // namespace platform
