// Who may use the local link: a local process of root, of this process's own user, or of the
// active desktop session's user. Anyone else on the machine is refused.
//
// The updaters' port also lets in the session's user as the service last took it in: after a
// switch that user's updater must still reach the service until the service has ended the work
// that user started (its updater is told to stop there); refused earlier, it would end on its
// own and the work would end as a failure instead.
#pragma once

#include <optional>

namespace common::network {

bool isAllowedLinkUser(unsigned uid);

// The active session's user as the service took it in: at its start, then once it has dealt
// with each change (none until then). Any thread.
void setServedSessionUser(std::optional<unsigned> uid);
// isAllowedLinkUser, or the session's user the service still serves.
bool mayReachUpdaters(unsigned uid);

} // namespace common::network
