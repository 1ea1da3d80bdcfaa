// The fixed texts that tell a page the state of its link to the service. Pages compare them
// as they stand, so they are sent byte for byte as written here.
#pragma once

#include <string>

namespace common {

enum class PageNotice
{
    ServiceNotRunning = 710,
    ServiceDisconnected = 711,
    ServiceCantStart = 712,
    CantConnectRestarting = 713,
    AutoUpdateFailed = 714,
    AutoUpdating = 801,
    ServiceStarted = 802,
    PluginIsUp = 804
};

// The notice's JSON text.
const std::string& pageNoticeText(PageNotice notice);

} // namespace common
