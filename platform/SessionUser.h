// Small conveniences over the session provider (platform/Session.h) for the stand-ins that
// place a user's folders: who the desktop user is, as a uid, and where a user's home is.
#pragma once

#include <string>

namespace platform {

// The uid of the active session's user (Session.h's activeSessionUser: the setting
// ZELVO_SESSION_USER, else logind's active session); for a process that is not root and
// finds no session, the calling user. False when there is none (root without a session, as
// in containers and CI).
bool activeSessionUser(unsigned& uid);

// The home folder of a user: $HOME for the calling user when it is set (so tests and
// sandboxes can move it), else the account's home from the user database; "" when unknown.
std::string userHome(unsigned uid);

} // namespace platform
