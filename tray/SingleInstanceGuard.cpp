/*
 * Builds a mutex name from the effective user and the X display and tries to take that mutex;
 * failing to get it means that another tray runs.
 */
#include "tray/SingleInstanceGuard.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tray {

namespace {

std::string currentUserName()
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The entry's strings lie in the local buffer, so the name is copied into the returned string.
    // Without an entry the numeric id stands in, such as "uid1000".
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return "uid" + std::to_string(::geteuid());
}

} // namespace

std::string SingleInstanceGuard::mutexName(const std::string& userName, const std::string& display)
{
    return userName + "_zelvotray_594FE4BB-B8F0-4279-85E1-562ABEFC508E_" + display;
}

bool SingleInstanceGuard::isAnotherInstanceRunning()
{
    const char* display = std::getenv("DISPLAY");
    // The mutex is kept in a member because the mark has to last beyond this call.
    mutex_ = std::make_unique<platform::NamedMutex>(mutexName(currentUserName(), display ? display : ""));
    return !mutex_->tryLock();
}

} // namespace tray
