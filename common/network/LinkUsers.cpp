#include "common/network/LinkUsers.h"

#include "platform/Session.h"

#include <unistd.h>

namespace common::network {

bool isAllowedLinkUser(unsigned uid)
{
    if (uid == 0 || uid == ::geteuid())
        return true;
    // Asked only for other users: it reads the session manager's state.
    const auto sessionUser = platform::activeSessionUser();
    return sessionUser && sessionUser->uid == uid;
}

} // namespace common::network
