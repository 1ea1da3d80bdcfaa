// tray::Run: the tray's run on the desktop: the icon and its menu, the client of the service,
// the installer's install request or the greeting, then the main loop until "Exit".
// Returns the program's exit value: 0 also when the icon cannot be made.
#pragma once

#include <string>
#include <vector>

namespace tray {

int Run(const std::vector<std::string>& arguments, const std::string& programFolder);

} // namespace tray
