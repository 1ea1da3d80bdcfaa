// The login sessions of the machine, as the Windows terminal services list them: logind's
// sessions read from its state folder (<machine root>/run/systemd), or, when the setting
// ZELVO_SESSION_USER names a user, one console session of that user and no other. The
// session whose user gets the programs started for the desktop is chosen here, so every
// caller agrees on it. Thread-safe; nothing is cached (sessions come and go) but the user a
// setting names, looked up in the user database once per setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Connect states, numbered as the Windows terminal services number them.
enum class SessionState : int
{
    Active = 0,       // in front on its seat, or a remote session in use
    Connected = 1,    // logged on, not in front
    Disconnected = 4, // logged out, processes still running
};

struct LoginSession
{
    std::uint32_t id = 0; // logind's id as a number ("c7" gives 0x80000007)
    std::string name;     // logind's id as written ("2", "c7")
    std::string station;  // the seat, else the terminal, else ""
    SessionState state = SessionState::Connected;
    unsigned uid = 0;
    std::string userName;
    std::string sessionClass; // "user", "greeter", "lock-screen", ...
    std::string type;         // "x11", "wayland", "tty", ...
    std::string display;      // the X display (":0"), "" when none
    bool remote = false;
};

// All sessions, in ascending id order. Empty when logind does not run and no user is named.
std::vector<LoginSession> listLoginSessions();

// The session whose user gets the programs started for the desktop: the local user session in
// front on seat0, active; none while seat0 shows a greeter or a lock screen, has nobody in front,
// names a session that is gone or one that is not active (closing, or online only). A session elsewhere (ssh, remote, without a seat) never is it,
// however active logind marks it.
std::optional<LoginSession> activeLoginSession();

// The session in front on seat0 (the physical console), whatever its class.
std::optional<LoginSession> consoleLoginSession();

std::optional<LoginSession> findLoginSession(std::uint32_t id);

// The given user's own local user session at seat0 (the one in front when it is that user's,
// else the user's first there), for what a program started as that user needs of it (its
// display); the user the setting names has its one console session. nullopt when the user has
// none there. Never asks whom the seat serves: the user is the caller's.
std::optional<LoginSession> seatSessionOf(unsigned uid);

// The session the calling process belongs to (by its systemd cgroup); nullopt for a process
// outside any session, such as a system service.
std::optional<LoginSession> callerLoginSession();

// The rule of activeLoginSession over a given list (sessions in listing order) and the id of
// seat0's session in front ("" when none).
std::optional<LoginSession> chooseActiveSession(const std::vector<LoginSession>& sessions,
                                                const std::string& seat0Active);

// logind's session id text as a number: decimal ids as they are, a letter prefix followed by
// digits ("c7") as the digits with the top bit set; nullopt for any other text.
std::optional<std::uint32_t> sessionNumber(const std::string& name);

} // namespace platform
