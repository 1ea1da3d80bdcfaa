// tray::openUrl: the menu's links open in the user's browser through the desktop's opener
// (xdg-open by default; a setting, so that tests record what is opened). Only http and https
// links with a host are handed on, as one argument of an argument vector; a file, a program or
// another scheme is logged and not opened, since the links come from the service's messages.
#pragma once

#include <Poco/Logger.h>

#include <string>

namespace tray {

// True for a parsable http or https URL with a host.
bool isWebLink(const std::string& url);

// Logs the link; starts opener with it unless it is empty or not a web link. False when
// nothing was started.
bool openUrl(const std::string& url, const std::string& opener, Poco::Logger& logger);

} // namespace tray
