// The environment of a program started for a session's user, built from the user's account
// and session the way Windows builds a user's environment block from the token: none of the
// starting process's own variables pass, except the locale, the time zone and the system's
// machine-wide settings (ZELVO_*, but not ZELVO_TEMP, which names the caller's own folder).
#pragma once

#include "platform/LoginSessions.h"
#include "platform/Session.h"

#include <optional>
#include <string>
#include <vector>

namespace platform {

// "NAME=value" entries, sorted by name: HOME, USER, LOGNAME, PATH; XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS when the user's runtime folder (and its bus) exist; DISPLAY from the
// session or else the caller, WAYLAND_DISPLAY from the caller or else the runtime folder's
// "wayland-0"; XDG_SESSION_TYPE when the session names one; XAUTHORITY when the display
// manager keeps the user's X authority in the runtime folder (gdm/Xauthority).
std::vector<std::string> userEnvironment(const SessionUser& user, const std::optional<LoginSession>& session);

} // namespace platform
