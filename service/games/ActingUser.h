// The user an act is for (common::network::actingUser) as what the act reaches takes it: the
// walk of a folder made and judged for that user. Stateless; any thread but the link's (the
// user database is read).
#pragma once

#include "common/HeldFolder.h"
#include "common/network/LinkUsers.h"

namespace service {

// The walk's user for the act's user: that user's account, and whether the user may still act
// (common::network::mayStillAct), asked right before each folder the walk makes. No uid (nobody
// was served when it was asked): the process's own user, root alone.
Utilities::FolderUser folderUserOf(const common::network::Asker& user);

// The user a caller that names only a uid acts for: that user at the standing of now; none: the
// session user served now (common::network::servedSessionUser).
common::network::Asker userNow(std::optional<unsigned> uid);

} // namespace service
