/*
 * Picks the desktop user's uid and a user's home folder, with the calling process as the fallback
 * or the preferred source.
 */
#include "platform/SessionUser.h"

#include "platform/Session.h"

#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace {

std::string withoutTrailingSlash(std::string path)
{
    // Stops at one character, so "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

bool activeSessionUser(unsigned& uid)
{
    if (const std::optional<SessionUser> user = activeSessionUser())
    {
        uid = user->uid;
        return true;
    }
    // Root gets no such fallback: a service is not a desktop user.
    if (::geteuid() != 0)
    {
        uid = ::geteuid();
        return true;
    }
    return false;
}

std::string userHome(unsigned uid)
{
    if (uid == ::geteuid())
    {
        const char* home = std::getenv("HOME");
        // A relative or empty HOME is passed over for the database's entry.
        if (home && *home == '/')
            return withoutTrailingSlash(home);
    }
    const std::optional<SessionUser> user = lookupUser(uid);
    return user ? withoutTrailingSlash(user->home) : std::string();
}

} // namespace platform
