// tray::TraySettings: the tray's settings, read from zelvo-tray.properties beside the program
// (a missing file or key keeps the default): tray.opener, the absolute path of the program that
// opens links (/usr/bin/xdg-open); tray.homePage, the platform's home page behind the site item.
#pragma once

#include <string>

namespace tray {

struct TraySettings
{
    std::string opener = "/usr/bin/xdg-open";
    std::string homePage = "https://www.zelvo.example/";

    // A damaged file is logged on the logger "tray" and leaves the defaults.
    static TraySettings load(const std::string& hostFolder);
};

} // namespace tray
