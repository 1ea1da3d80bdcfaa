// tray::SingleInstanceGuard: one tray per user and X display. The mark is a per-user named
// mutex whose name carries the user name and the display; it is held for the whole run and
// released when the process ends, however it ends.
#pragma once

#include "platform/NamedMutex.h"

#include <memory>
#include <string>

namespace tray {

class SingleInstanceGuard
{
public:
    // The mutex name for a user and display.
    static std::string mutexName(const std::string& userName, const std::string& display);

    // True when another tray of this user and display runs; otherwise takes the mark.
    bool isAnotherInstanceRunning();

private:
    std::unique_ptr<platform::NamedMutex> mutex_;
};

} // namespace tray
