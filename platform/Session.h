// The active session's user and user-database look-ups: who programs started for the
// desktop run as. The active session comes from logind's state when it runs; machines and
// tests without logind name the user with a setting. Thread-safe; nothing is cached but the
// user a setting names (platform/LoginSessions.h).
#pragma once

#include <optional>
#include <string>

namespace platform {

struct SessionUser
{
    unsigned uid;
    unsigned gid;
    std::string name;
    std::string home;
    std::string runtimeDir;
};

// The active session's user: the user named by the setting (env ZELVO_SESSION_USER, a user
// name or a numeric uid) when it is set; else the user of the local user session in front on
// seat0 (activeLoginSession); nullopt when there is none or the user is unknown.
std::optional<SessionUser> activeSessionUser();
// Its uid alone, from the session's own record: no user-database (NSS) lookup but the setting's
// first.
std::optional<unsigned> activeSessionUid();

// A user from the user database (getpwnam_r / getpwuid_r); nullopt for an unknown user.
// runtimeDir is the user's runtime folder, <machine root>/run/user/<uid> as logind's state is
// rooted there, whether or not it exists yet.
std::optional<SessionUser> lookupUser(const std::string& name);
std::optional<SessionUser> lookupUser(unsigned uid);
// The user uid as a caller that names it by its uid acts for it: its entry in the user
// database, else its bare uid with no group (-1), name or home, so that no group's rights are
// taken for a user the database does not know.
SessionUser accountOf(unsigned uid);

} // namespace platform
