#include "common/network/LinkUsers.h"

#include "platform/Session.h"

#include <atomic>
#include <cstdint>

#include <unistd.h>

namespace common::network {

namespace {

constexpr std::int64_t kNoUser = -1;

std::atomic<std::int64_t>& servedSessionUser()
{
    static std::atomic<std::int64_t> uid{kNoUser};
    return uid;
}

} // namespace

bool isAllowedLinkUser(unsigned uid)
{
    if (uid == 0 || uid == ::geteuid())
        return true;
    // Asked only for other users: it reads the session manager's state.
    const auto sessionUser = platform::activeSessionUser();
    return sessionUser && sessionUser->uid == uid;
}

void setServedSessionUser(std::optional<unsigned> uid)
{
    servedSessionUser() = uid ? static_cast<std::int64_t>(*uid) : kNoUser;
}

bool mayReachUpdaters(unsigned uid)
{
    return static_cast<std::int64_t>(uid) == servedSessionUser() || isAllowedLinkUser(uid);
}

} // namespace common::network
