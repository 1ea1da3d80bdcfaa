/*
 * Answers who is logged in, from one of two sources: the user the setting names, or logind's state
 * files under the machine root. Each public lookup tests the setting first, and once it is set
 * logind is not consulted, even if the user turns out to be unknown. Otherwise session files are
 * parsed into key-value maps, then into LoginSession records, and seat0's file tells which of them
 * is in front. The files are read afresh on each call, so two calls can see different sessions.
 */
#include "platform/LoginSessions.h"

#include "platform/MachineRoot.h"
#include "platform/Session.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace platform {
namespace {

using KeyValues = std::map<std::string, std::string>;

// logind's state files: one KEY=value per line.
KeyValues readStateFile(const std::string& path)
{
    // A file that can't be opened gives an empty map, which callers see as every key being absent.
    // When a key occurs twice the later line wins.
    KeyValues values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        const std::size_t equals = line.find('=');
        // Splits at the first '=', so a value may itself contain one. Lines without '=' and lines
        // that start with it are dropped, which also passes over logind's leading remark line.
        if (equals != std::string::npos && equals > 0)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::string valueOf(const KeyValues& values, const std::string& key)
{
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

std::optional<unsigned> parseUid(const std::string& text)
{
    // strtoul would accept leading spaces and signs, so only plain digits get through. Ten digits
    // are enough for any 32-bit value.
    if (text.empty() || text.size() > 10
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    // 4294967295 is the uid -1 that system calls use for "no user", so 4294967294 is the largest
    // value accepted.
    if (value > 0xFFFFFFFEul)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

std::string logindFolder(const std::string& sub)
{
    return underMachineRoot("run/systemd/" + sub);
}

SessionState stateOf(const KeyValues& values)
{
    // STATE decides whenever it is present, and ACTIVE counts only without it. Any other state,
    // such as "online", becomes Connected.
    const std::string state = valueOf(values, "STATE");
    if (state == "active")
        return SessionState::Active;
    if (state == "closing")
        return SessionState::Disconnected;
    if (state.empty() && valueOf(values, "ACTIVE") == "1")
        return SessionState::Active;
    return SessionState::Connected;
}

std::optional<LoginSession> readSession(const std::string& name)
{
    // The name is checked before it becomes part of a path: "../x" has no session number, so no
    // file outside the folder is opened for it.
    const std::optional<std::uint32_t> id = sessionNumber(name);
    if (!id)
        return std::nullopt;
    const KeyValues values = readStateFile(logindFolder("sessions/") + name);
    const std::optional<unsigned> uid = parseUid(valueOf(values, "UID"));
    // A session that ended between the folder listing and this read has no UID left to parse, and
    // is treated as absent.
    if (!uid)
        return std::nullopt;
    LoginSession session;
    session.id = *id;
    session.name = name;
    session.uid = *uid;
    session.userName = valueOf(values, "USER");
    // The user database is asked only when logind's file gives no name. If that fails too, the
    // name stays empty and the session is still returned.
    if (session.userName.empty())
    {
        if (const std::optional<SessionUser> user = lookupUser(*uid))
            session.userName = user->name;
    }
    session.station = valueOf(values, "SEAT");
    if (session.station.empty())
        session.station = valueOf(values, "TTY");
    session.state = stateOf(values);
    session.sessionClass = valueOf(values, "CLASS");
    session.type = valueOf(values, "TYPE");
    session.display = valueOf(values, "DISPLAY");
    session.remote = valueOf(values, "REMOTE") == "1";
    return session;
}

std::vector<LoginSession> logindSessions()
{
    std::vector<LoginSession> sessions;
    // The folder is closed on every way out. A failed opendir leaves the pointer null, and
    // closedir is then not called.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(logindFolder("sessions").c_str()), closedir);
    if (!folder)
        return sessions;
    while (const dirent* entry = readdir(folder.get()))
    {
        const std::string name = entry->d_name;
        // Skips ".", "..", logind's temporary files and its "<id>.ref" pipes.
        if (name.find('.') != std::string::npos)
            continue;
        if (std::optional<LoginSession> session = readSession(name))
            sessions.push_back(std::move(*session));
    }
    // readdir promises no order. Ids with a letter prefix carry the top bit, so "c2" sorts after
    // "7".
    std::sort(sessions.begin(), sessions.end(),
              [](const LoginSession& a, const LoginSession& b) { return a.id < b.id; });
    return sessions;
}

std::string logindSeat0Active()
{
    return valueOf(readStateFile(logindFolder("seats/seat0")), "ACTIVE");
}

const char* sessionUserSetting()
{
    // A variable set to the empty string counts as not set.
    const char* value = std::getenv("ZELVO_SESSION_USER");
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The user the setting names, from the user database once per setting: the threads that serve
// pages ask for the active session at each request and look, and must not wait on NSS there.
std::optional<SessionUser> settingUser(const std::string& setting)
{
    static std::mutex mutex;
    static std::map<std::string, SessionUser> found;
    {
        // The lock is released before the user database is asked, so a slow lookup doesn't hold up
        // threads whose user is already known. Two threads may look up the same setting at once;
        // emplace then keeps the first result.
        std::lock_guard<std::mutex> lock(mutex);
        const auto known = found.find(setting);
        if (known != found.end())
            return known->second;
    }
    std::optional<SessionUser> user = lookupUser(setting);
    // The text is tried as a name first and as a uid second, so an account whose name is all
    // digits wins over the uid of that number.
    if (!user)
        if (const std::optional<unsigned> uid = parseUid(setting))
            user = lookupUser(*uid);
    // Only hits are remembered. An unknown user is looked up again on the next call, so an account
    // created later is found.
    if (user)
    {
        std::lock_guard<std::mutex> lock(mutex);
        found.emplace(setting, *user);
    }
    return user;
}

// The one console session of the user the setting names.
std::optional<LoginSession> settingSession(const std::string& setting)
{
    const std::optional<SessionUser> user = settingUser(setting);
    if (!user)
        return std::nullopt;
    LoginSession session;
    session.id = 1;
    session.name = "1";
    session.station = "console";
    session.state = SessionState::Active;
    session.uid = user->uid;
    session.userName = user->name;
    session.sessionClass = "user";
    if (const char* display = std::getenv("DISPLAY"))
        session.display = display;
    return session;
}

// "0::/user.slice/user-1000.slice/session-2.scope" gives "2".
std::string cgroupSessionName()
{
    // Read from the real /proc and not from under the machine root, because it describes the
    // calling process itself.
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    const std::string prefix = "/session-";
    const std::string suffix = ".scope";
    while (std::getline(in, line))
    {
        const std::size_t at = line.find(prefix);
        if (at == std::string::npos)
            continue;
        const std::size_t begin = at + prefix.size();
        const std::size_t end = line.find(suffix, begin);
        // Needs at least one character between prefix and suffix, so "/session-.scope" gives no
        // name and the search goes on to the next line.
        if (end != std::string::npos && end > begin)
            return line.substr(begin, end - begin);
    }
    return std::string();
}

// Someone at the machine itself: a greeter or a lock screen is nobody, and a remote session
// never is the seat's, whatever logind says of it.
bool isLocalUserSession(const LoginSession& session)
{
    // A state file without a CLASS line counts as a user session.
    return !session.remote && (session.sessionClass.empty() || session.sessionClass == "user");
}

} // namespace

std::optional<std::uint32_t> sessionNumber(const std::string& name)
{
    std::size_t digitsAt = 0;
    while (digitsAt < name.size()
           && ((name[digitsAt] >= 'a' && name[digitsAt] <= 'z') || (name[digitsAt] >= 'A' && name[digitsAt] <= 'Z')))
        ++digitsAt;
    const std::string digits = name.substr(digitsAt);
    const std::optional<unsigned> number = parseUid(digits);
    // The upper half of the range is kept for prefixed ids. "2147483648" is refused because it
    // would equal the number of "c0".
    if (!number || *number > 0x7FFFFFFFu)
        return std::nullopt;
    return digitsAt == 0 ? *number : (*number | 0x80000000u);
}

std::vector<LoginSession> listLoginSessions()
{
    if (const char* setting = sessionUserSetting())
    {
        if (std::optional<LoginSession> session = settingSession(setting))
            return {*session};
        return {};
    }
    return logindSessions();
}

std::optional<LoginSession> chooseActiveSession(const std::vector<LoginSession>& sessions,
                                                const std::string& seat0Active)
{
    // Without this test a session whose name is empty could match an empty seat entry.
    if (seat0Active.empty())
        return std::nullopt;
    for (const LoginSession& session : sessions)
    {
        if (session.name == seat0Active)
        {
            // A session seat0 still names while it closes (its user logged out, processes left
            // behind) or before it comes to the front is nobody's at the seat.
            if (isLocalUserSession(session) && session.state == SessionState::Active)
                return session;
            return std::nullopt;
        }
    }
    return std::nullopt; // seat0 names a session that is gone
}

std::optional<LoginSession> activeLoginSession()
{
    if (const char* setting = sessionUserSetting())
        return settingSession(setting);
    // The sessions and the seat are read one after the other, not as one snapshot. If the seat
    // names a session that isn't in the list, the answer is nobody.
    return chooseActiveSession(logindSessions(), logindSeat0Active());
}

std::optional<LoginSession> consoleLoginSession()
{
    if (const char* setting = sessionUserSetting())
        return settingSession(setting);
    const std::string active = logindSeat0Active();
    if (active.empty())
        return std::nullopt;
    // Neither class nor state is tested here, so a greeter or a closing session is returned too,
    // unlike in activeLoginSession.
    return readSession(active);
}

std::optional<LoginSession> findLoginSession(std::uint32_t id)
{
    for (LoginSession& session : listLoginSessions())
    {
        if (session.id == id)
            return std::move(session);
    }
    return std::nullopt;
}

std::optional<LoginSession> seatSessionOf(unsigned uid)
{
    if (const char* setting = sessionUserSetting())
    {
        std::optional<LoginSession> session = settingSession(setting);
        return session && session->uid == uid ? session : std::nullopt;
    }
    const std::string inFront = logindSeat0Active();
    std::optional<LoginSession> first;
    for (LoginSession& session : logindSessions())
    {
        if (session.uid != uid || session.station != "seat0" || !isLocalUserSession(session))
            continue;
        // The session in front ends the search at once. Otherwise the first match is kept, which
        // is the lowest id because the list is sorted.
        if (session.name == inFront)
            return std::move(session);
        if (!first)
            first = std::move(session);
    }
    return first;
}

std::optional<LoginSession> callerLoginSession()
{
    if (const char* setting = sessionUserSetting())
    {
        std::optional<LoginSession> session = settingSession(setting);
        // The setting may name someone other than the user running this process, and the process
        // then belongs to no session.
        if (session && session->uid == getuid())
            return session;
        return std::nullopt;
    }
    const std::string name = cgroupSessionName();
    if (name.empty())
        return std::nullopt;
    return readSession(name);
}

} // namespace platform
