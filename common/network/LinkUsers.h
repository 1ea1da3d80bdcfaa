// Who may use the local link: a local process of root, of this process's own user, or of the
// active desktop session's user. Anyone else on the machine is refused.
#pragma once

namespace common::network {

bool isAllowedLinkUser(unsigned uid);

} // namespace common::network
