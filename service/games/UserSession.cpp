/*
 * Finds who is logged on at the machine, answers with that user's session id, name or token, and
 * tells whether a token's user administers the machine. A token request gets the active session's
 * id first, looks the session up again by that id, then looks up the session's user, and stops
 * with a null token at the first step that finds nothing. The administrator check works on the
 * token alone, comparing the user's group ids with those of a few well-known groups. Exceptions
 * from the session queries are caught here and turned into log lines and empty answers.
 */
#include "service/games/UserSession.h"

#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/TextConversion.h"
#include "platform/PageThread.h"

#include <Poco/Logger.h>

#include <grp.h>
#include <unistd.h>
#include <vector>

namespace Helper {
namespace {

// Windows codes the session queries report.
constexpr std::uint32_t kNoToken = 1008;  // nobody is logged on in the session
constexpr std::uint32_t kNotFound = 1168; // no such session
// Differs from 0, which GetActiveUserSessionId answers for no session, so the two kinds of "none"
// stay apart in the log.
constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFFu;

// Indexed by the numeric state, so the order is part of the meaning: index 4 must stay
// WTSDisconnected.
const char* const kStateNames[] = {"WTSActive", "WTSConnected", "WTSConnectQuery", "WTSShadow", "WTSDisconnected",
                                   "WTSIdle",   "WTSListen",    "WTSReset",        "WTSDown",   "WTSInit"};

Poco::Logger& logger()
{
    return Poco::Logger::root();
}

// Asks for the group list with a guessed size and grows the buffer until it fits. After 16 failed
// attempts the list is empty, and the user then counts as a member of no group.
std::vector<gid_t> groupsOf(const platform::SessionUser& user)
{
    int count = 64;
    std::vector<gid_t> groups;
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        groups.resize(static_cast<std::size_t>(count));
        // Goes in as the room available and comes out as the number of groups, so it is set anew
        // for each attempt.
        int found = count;
        if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &found) >= 0)
        {
            groups.resize(static_cast<std::size_t>(found));
            return groups;
        }
        // A reported need of 100 against room for 64 makes the next attempt ask for exactly 100;
        // with no larger number reported, the room doubles to 128.
        count = found > count ? found : count * 2;
    }
    return {};
}

bool hasGroupNamed(const std::vector<gid_t>& groups, const char* name)
{
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    // An unknown group gives a result of 0 with a null entry, so both are tested. A failed lookup
    // counts as not being a member.
    if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    for (gid_t gid : groups)
    {
        if (gid == found->gr_gid)
            return true;
    }
    return false;
}

std::optional<platform::LoginSession> activeSession()
{
    try
    {
        return platform::activeLoginSession();
    }
    catch (const std::exception& e)
    {
        // The code logged is the same for whatever was thrown; the exception's own text carries
        // the actual reason.
        LOG_ERROR(logger(), common::formatSystemError("WTSEnumerateSessions", kNotFound) << " " << e.what());
        return std::nullopt;
    }
}

} // namespace

std::wstring SessionStateName(int state)
{
    std::string text = "(" + std::to_string(state) + ") ";
    // The lower bound is tested as well, since a negative state would index before the table.
    if (state >= 0 && state < static_cast<int>(std::size(kStateNames)))
        text += kStateNames[state];
    return common::toWide(text);
}

std::wstring GetCurrentSessionUserName()
{
    // Logind's state on the disk, and the user database the first time.
    platform::assertMayWait("the session user's name");
    try
    {
        // The session's user goes first; the process's own account answers only when the caller
        // has no session. An exception from either lookup ends at the error line below, with an
        // empty name.
        if (const std::optional<platform::LoginSession> session = platform::callerLoginSession())
            return common::toWide(session->userName);
        // The process's own account never changes: looked up in the user database once.
        static const std::optional<platform::SessionUser> self = platform::lookupUser(::getuid());
        if (self)
            return common::toWide(self->name);
    }
    catch (const std::exception&)
    {
    }
    LOG_ERROR(logger(), common::formatSystemError("WTSQuerySessionInformationW", kNotFound));
    return std::wstring();
}

std::uint32_t GetActiveUserSessionId()
{
    const std::optional<platform::LoginSession> session = activeSession();
    if (!session)
        return 0;
    LOG_INFO(logger(), "SessionId: " << session->id << ", WinStationName: " << session->station << ", State: "
                                     << common::toUtf8(SessionStateName(static_cast<int>(session->state)))
                                     << ", UserName: " << session->userName);
    return session->id;
}

ScopedHandle GetActiveUserToken()
{
    try
    {
        const std::uint32_t id = GetActiveUserSessionId();
        // The console session serves only for the comparison in the log. The token is built from
        // the active session's id, even when the two differ.
        const std::optional<platform::LoginSession> console = platform::consoleLoginSession();
        const std::uint32_t consoleId = console ? console->id : kNoConsoleSession;
        if (consoleId != id)
        {
            LOG_WARNING(logger(), "WTSGetActiveConsoleSessionId: " << consoleId << ", GetActiveUserSessionId: " << id);
        }
        // An id of 0 skips the lookup. The user is looked up only through a found session, so a
        // user that is present means the session is present too, and both can be dereferenced
        // below.
        const std::optional<platform::LoginSession> session = id != 0 ? platform::findLoginSession(id) : std::nullopt;
        const std::optional<platform::SessionUser> user = session ? platform::lookupUser(session->uid) : std::nullopt;
        if (!user)
        {
            LOG_ERROR(logger(), common::formatSystemError("WTSQueryUserToken", kNoToken));
            return ScopedHandle();
        }
        ScopedHandle token(UserToken{*user, *session});
        // The answer changes only the log; the token is returned either way.
        if (!IsAdminToken(token))
            LOG_INFO(logger(), "Not an administrator");
        return token;
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
        return ScopedHandle();
    }
}

bool IsAdminToken(const ScopedHandle& token)
{
    const UserToken* held = token.get();
    if (held == nullptr)
        return false;
    // Root needs no group membership, so the group database is not asked.
    if (held->user.uid == 0)
        return true;
    // The user's primary group is part of the list, as its id is handed to getgrouplist along with
    // the name.
    const std::vector<gid_t> groups = groupsOf(held->user);
    for (const char* name : {"sudo", "admin", "wheel"})
    {
        if (hasGroupNamed(groups, name))
            return true;
    }
    return false;
}

} // namespace Helper
