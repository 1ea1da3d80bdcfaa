// Who besides the session user and root may change a file or folder, judged on its open
// descriptor: its owner, its mode bits, its access ACL, and for a folder its default ACL. A
// group counts as the user's and root's alone when it is the user's own group (the user's
// primary group, named as the user) or root's, lists no other member and is no other account's
// primary group (the passwd database); a database that cannot be read to its end counts as
// holding someone else, as does an ACL that cannot be read whole.
// Free functions; any thread.
#pragma once

#include "platform/Session.h"

#include <sys/stat.h>

namespace Utilities {

// Whether the file belongs to someone other than the user and root.
bool belongsToAnother(const struct stat& info, const platform::SessionUser& user);

// Why users other than the user and root may change what the open file or folder holds, or
// nullptr when they may not: it is another's, or anyone, a group that may hold others, or an
// ACL entry of theirs may write in it; for a folder, its default ACL would let them write in
// what is made in it. A folder on the way (last false) that is sticky leaves each entry to its
// owner: there others' write (by mode or access ACL) only lets them add entries of their own,
// and a caller that takes only entries of the user's or root's is not changed by it. The
// default ACL counts on every folder, sticky or not.
const char* othersReason(int file, const struct stat& info, const platform::SessionUser& user, bool last);

// Whether the user may make an entry in the open folder by its mode bits (ACLs are not read:
// a grant only through an ACL counts as none).
bool userMayCreateIn(int folder, const platform::SessionUser& user);

} // namespace Utilities
