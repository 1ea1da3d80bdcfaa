/*
 * Turns user names, uids and the active login session into SessionUser records. Both lookupUser
 * overloads pass their system call to one shared retry loop, whose result fromPasswd copies.
 * activeSessionUser takes the uid from the session and then asks the user database, while
 * activeSessionUid stops at the session's record; both turn exceptions into "no session".
 */
#include "platform/Session.h"

#include "platform/LoginSessions.h"
#include "platform/MachineRoot.h"

#include <cerrno>
#include <pwd.h>
#include <vector>

namespace platform {
namespace {

// Copies the strings, because the entry's pointers lead into the caller's buffer, which is freed
// when the look-up returns.
SessionUser fromPasswd(const passwd& entry)
{
    SessionUser user;
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    user.name = entry.pw_name != nullptr ? entry.pw_name : "";
    user.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    user.runtimeDir = underMachineRoot("run/user/" + std::to_string(entry.pw_uid));
    return user;
}

// Calls getpwnam_r or getpwuid_r with a buffer that grows until the entry fits.
template<class Lookup>
std::optional<SessionUser> lookup(Lookup call)
{
    std::vector<char> buffer(1024);
    for (;;)
    {
        passwd entry{};
        passwd* found = nullptr;
        const int error = call(&entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles from 1024 bytes up to 1 MiB (ten doublings); ERANGE at that size
        // falls through and counts as not found, which ends the loop.
        if (error == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An unknown user is reported as error 0 with a null result, so both must be checked.
        if (error != 0 || found == nullptr)
            return std::nullopt;
        return fromPasswd(entry);
    }
}

} // namespace

std::optional<SessionUser> lookupUser(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    return lookup([&name](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
}

std::optional<SessionUser> lookupUser(unsigned uid)
{
    return lookup([uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwuid_r(uid, entry, buffer, size, found);
    });
}

SessionUser accountOf(unsigned uid)
{
    if (std::optional<SessionUser> user = lookupUser(uid))
        return *user;
    return SessionUser{uid, static_cast<unsigned>(-1), std::string(), std::string(), std::string()};
}

std::optional<SessionUser> activeSessionUser()
{
    try
    {
        const std::optional<LoginSession> session = activeLoginSession();
        if (!session)
            return std::nullopt;
        return lookupUser(session->uid);
    }
    catch (const std::exception&)
    {
        return std::nullopt; // unreadable session state counts as no session
    }
}

std::optional<unsigned> activeSessionUid()
{
    try
    {
        const std::optional<LoginSession> session = activeLoginSession();
        // A uid is returned even if the user database has no entry for it, where activeSessionUser
        // gives nullopt.
        return session ? std::optional<unsigned>(session->uid) : std::nullopt;
    }
    catch (const std::exception&)
    {
        return std::nullopt; // unreadable session state counts as no session
    }
}

} // namespace platform
