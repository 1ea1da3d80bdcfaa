// The kind of a local link session, which is also the destination of a broadcast message.
// Stored in a session's "type" property as this enumeration.
#pragma once

#include <string>

namespace common::network {

struct OutgointMsgDestination
{
    enum Type
    {
        None = 0,
        Plugin = 1,
        Tray = 2,
        UI = 3
    };
};

// "None", "Plugin", "Tray", "UI"; "UNKNOWN" for any other value.
std::string sessionTypeName(int type);

} // namespace common::network
