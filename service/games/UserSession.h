// The active user's session and token, and the names of sessions and users for logs and for
// matching clients to the console user. What an act starts names its own user
// (ProcessLaunch.h): the token of whoever is at the seat is no act's, and the rules check keeps
// it from what ships.
// Linux has no elevated token: a token names the user, and programs run with that user's
// rights only. Stateless; callable from any thread. Failures are logged on the root logger
// and answered with a null token, 0 or an empty name; nothing here throws.
#pragma once

#include "platform/LoginSessions.h"
#include "platform/Session.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Helper {

struct UserToken
{
    platform::SessionUser user;
    platform::LoginSession session;
};

// An owned user token; null when none could be had.
class ScopedHandle
{
public:
    ScopedHandle() = default;
    explicit ScopedHandle(UserToken token) : token_(std::move(token)) {}

    bool isNull() const noexcept { return !token_.has_value(); }
    explicit operator bool() const noexcept { return !isNull(); }
    // nullptr for a null token.
    const UserToken* get() const noexcept { return token_ ? &*token_ : nullptr; }
    void close() noexcept { token_.reset(); }

private:
    std::optional<UserToken> token_;
};

// The token of the active session's user, or a null token (failures logged).
ScopedHandle GetActiveUserToken();

// The id of the active session (logged with its station, state and user), 0 when none.
std::uint32_t GetActiveUserSessionId();

// "(<state>) <name>" for a connect state ("(4) WTSDisconnected"); "(<state>) " outside the table.
std::wstring SessionStateName(int state);

// The user name of the session the calling process runs in; for a process outside any session
// (a system service), the name of the account it runs as; empty (and logged) when unknown.
std::wstring GetCurrentSessionUserName();

// True when the token's user administers the machine: root, or a member of "sudo", "admin" or
// "wheel". False for a null token.
bool IsAdminToken(const ScopedHandle& token);

} // namespace Helper
