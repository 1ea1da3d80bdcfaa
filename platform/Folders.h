// Folder creation for the stand-ins: machine folders (under the machine root, created as
// needed like mkdir -p) and private folders below a user's home, where no component is
// followed through a symbolic link, so that root creating a user's folder can never be led
// into creating or handing over a folder elsewhere.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace platform {

// An open file descriptor, closed when the object goes.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : _fd(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : _fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    int get() const { return _fd; }
    void reset(int fd = -1);
    // Hands the descriptor over; the object then holds none.
    int release();

private:
    int _fd;
};

// The names between the '/' of a host path, empty ones (doubled, leading or trailing '/')
// left out: "/a//b/" gives "a", "b".
std::vector<std::string> hostPathComponents(const std::string& hostPath);

// An entry met on the way of a host path as the kernel resolves it: its path (below folders
// already resolved, so it holds no link but itself), what lstat says of it, and that folder.
struct WayEntry
{
    std::string path;
    struct stat info;
    std::string folder;
};

// Walks the absolute host path one component at a time as the kernel resolves it: "." and ".."
// where they are met, each link followed to its target, which is walked in turn (from "/" when
// absolute). visit is called for every entry met, a link before its target; false stops the
// walk. 0 when the whole path was walked, resolved then naming where it led; else ECANCELED
// (visit stopped it), ELOOP (more than 40 links, or one that does not read) or the errno of the
// lstat that failed, resolved then naming the entry where it stopped.
int walkLinkByLink(const std::string& hostPath, const std::function<bool(const WayEntry&)>& visit,
                   std::string& resolved);

// The entry of the open folder whose name equals name case-insensitively (UTF-8), in found.
// 0 when there is one, ENOENT when there is none, EILSEQ when several differ only in case
// (which one was meant cannot be told), else the errno of the listing that failed; found then
// holds the match met before it, if any. The folder's own offset is not moved.
int findNameIgnoringCase(int folder, const std::string& name, std::string& found);

// Every entry of the open folder whose name equals name case-insensitively, in listing order.
// 0, or the errno of the listing that failed (found then holds the matches met before it).
int entriesIgnoringCase(int folder, const std::string& name, std::vector<std::string>& found);

// Whether no one but root may write in the open folder: root's, with no write for its group
// (with an ACL, its mask, which bounds every named entry) or others. There no one else can put
// anything at a name root made.
bool onlyRootWritesIn(int folder);

// Opens the folder name below the open folder parent without following a link (a link fails
// with ELOOP). The descriptor, or -1 with errno set.
int openFolderBelow(int parent, const std::string& name);

// mkdir -p of a host path, walked from "/" folder by folder (existing ones may be reached
// through links); missing folders get mode (exactly, whatever the umask), set on the
// descriptor of the folder made. Existing folders, and one that someone else made meanwhile,
// are left as they are; a link put at a name meanwhile is never followed to change what it
// names. 0 or an errno value.
int makeMachineFolders(const std::string& hostPath, unsigned mode);

// Creates base/parts[0]/parts[1]/... where base must exist. Every component below base is
// opened without following links (a link there fails with ELOOP). Missing folders get mode.
// When uid is not -1 and names another user, root makes them as that user (its groups, the
// kernel's rights), so they are the user's from their making; root makes one itself and gives
// it the owner uid/gid only where no one but root may write (root's, no group or other write).
// One that someone else made meanwhile, or put at the name since, is taken as found and left
// as it is. When enforcePrivate is set, the last folder must be owned by uid (or the caller)
// and loses any group/other access. 0 or an errno value.
int makeFoldersBelow(const std::string& base, const std::vector<std::string>& parts, unsigned mode, long uid = -1,
                     long gid = -1, bool enforcePrivate = false);

} // namespace platform
