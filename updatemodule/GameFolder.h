// The game folder of an update and everything below it. The module may run as root in a
// folder its user owns, so the game folder is the one a judged walk (Utilities::holdFolder)
// opened, never found again by its name, and every file and folder below it is reached from
// that descriptor, one component at a time, and never through a symbolic link:
// a link standing where a name is looked up fails the operation (ELOOP) and is never followed,
// only removed where a name is deleted. New files are created exclusively and, under root,
// are given to the user the walk judged the folder for; new folders are made with that user's
// file-system identity, so they are the user's from their birth.
//
// Below the game folder, only what is that user's is written into, changed or removed: a
// folder reached on the way that is not the user's (root's, another account's) fails the
// operation (EACCES), judged on the descriptor that was opened, and so does a file to be
// opened, replaced, renamed or removed. Looking (status, exists) takes what is there.
//
// Relative paths use "\" or "/" and must pass isSafeRelativePath (else EINVAL). Existing names
// are found without regard to case, as on Windows (an exact match wins); new ones keep the case
// written. A name missing as written is looked for among its folder's names, which the object
// reads once per folder and keeps together with the names it makes itself: no step for one
// file reads a whole folder, and a name another process makes in another case once the folder
// was read is not seen. Operations return 0 or an errno value unless said otherwise. Any
// thread; the object itself is not changed after construction, but for that index (locked).
#pragma once

#include "common/HeldFolder.h"
#include "platform/FileReplace.h"
#include "platform/Folders.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace updatemodule {

class GameFolder
{
public:
    // The folder the walk holds; one it refused, or did not find, stays closed. path: the
    // folder's name as the caller gave it, for texts ("": the Windows path the walk held).
    explicit GameFolder(Utilities::HeldFolder held, std::wstring path = std::wstring());
    ~GameFolder();
    GameFolder(const GameFolder&) = delete;
    GameFolder& operator=(const GameFolder&) = delete;

    // False when the folder could not be held (error() says why, as the walk gave it).
    bool isOpen() const { return held_.descriptor() >= 0; }
    int error() const { return error_; }
    int descriptor() const { return held_.descriptor(); }
    // The folder's name for texts only, never looked up.
    const std::wstring& path() const { return path_; }
    // What new files are given under root: the judged user and the folder's group (the
    // user's own group when the folder is not the user's).
    uid_t owner() const { return owner_; }
    // The user the walk judged the folder for.
    const platform::SessionUser& user() const { return held_.user(); }
    gid_t group() const { return group_; }
    // Whether what the status describes is the judged user's, and may be changed.
    bool isUsers(const struct stat& info) const { return info.st_uid == owner_; }

    // Opens the folder holding path's last component (creating missing folders when asked,
    // and deleting a file that stands where a folder must be made), and gives that last
    // component's name as it is found on disc, or as written when it does not exist.
    int openParent(const std::wstring& path, bool createParents, platform::Descriptor& parent, std::string& name) const;

    // The descriptor or -1 with errno set. openRead refuses a folder (EISDIR).
    int openRead(const std::wstring& path) const;
    // A new file (EEXIST when the name is taken, by anything).
    int createNew(const std::wstring& path, bool createParents) const;
    // A new file in place of the file at path (read-only or a link, which is removed, never
    // followed): what resetAttributes, removeFile and createNew give in a row, from one walk.
    // A folder at path is left and fails (EEXIST).
    int replaceWithNew(const std::wstring& path) const;
    // An existing regular file for appending, or a new one.
    int openAppend(const std::wstring& path, bool createParents) const;

    // Status queries in a row, as a caller going through a sorted list makes them: the folder
    // reached for one query serves the next when that lies in the same folder, so that each
    // costs one lstat. Only for looking; files are opened and changed from a fresh walk. One
    // cursor per thread.
    class StatusCursor
    {
        friend class GameFolder;
        std::vector<std::string> folders_;
        platform::Descriptor parent_;
        // Room for splitting the next path, kept from one query to the next.
        std::vector<std::string> wanted_;
        std::string name_;
        // The reached folder's names, sorted, once exists has read them.
        std::vector<std::string> listing_;
        bool listed_ = false;
    };

    // lstat of the name: false when it is missing (or its folder cannot be reached).
    bool status(const std::wstring& path, struct stat& info) const;
    bool status(const std::wstring& path, struct stat& info, StatusCursor& cursor) const;
    // Whether the name is present, for many names in a row: the listing of each folder the
    // cursor reaches is read once, and a name missing as written is looked for as status does.
    // Names made or deleted in that folder after its listing was read are not seen: a cursor
    // for one pass only.
    bool exists(const std::wstring& path, StatusCursor& cursor) const;
    bool isFile(const std::wstring& path) const;
    bool isFolder(const std::wstring& path) const;
    // Size of a regular file; 0 when missing or not a file.
    std::uint64_t fileSize(const std::wstring& path) const;
    // Read-only stands for the owner's write bit being clear.
    bool isReadOnly(const std::wstring& path) const;
    // The "normal" attributes: the owner's write bit set again.
    int resetAttributes(const std::wstring& path) const;

    // Deletes the name when it exists and is not a folder (a link is removed, not followed);
    // 0 when there was nothing to delete.
    int removeFile(const std::wstring& path) const;
    // Renames within the game folder, replacing a file at to.
    int rename(const std::wstring& from, const std::wstring& to) const;
    // Creates the folders of path up to its last separator.
    int createParentFolders(const std::wstring& path) const;
    // 0 when path's folders are there and the user's, and its name is free or the user's:
    // a file there may be written.
    int mayWrite(const std::wstring& path) const;
    // Removes the folder path (or the game folder itself for "") and every folder below it
    // that is or becomes empty; files are deleted too when deleteFiles is set. Links are
    // removed when files are, never descended into. What is not the user's is left, with all
    // below it, and gives EACCES. 0 when the folder itself was removed.
    // The game folder's own entry is removed from the folder the walk found it in, and only
    // while that name still is the held folder (else EBUSY, and the entry stays).
    int removeTree(const std::wstring& path, bool deleteFiles) const;

    // Gives a new file the game folder's owner (only root can, and needs to).
    void adopt(int fd) const;

    // A new file without a name, for reading and writing, on the game folder's volume
    // (O_TMPFILE; else made exclusively and its name dropped at once): under root it is root's,
    // 0600, and no one else can open or change it. The descriptor, or -1 with errno set.
    int openPrivate() const;

    // Gives a file of openPrivate's the name path (its folders made when missing), in place of
    // a file of the user's there, as written: only once what it holds was checked does the file
    // take a name. It first becomes what createNew makes (the game folder's owner under root,
    // mode 0644), then takes a temporary name beside path and is renamed over it. 0 or an
    // errno value (EACCES: what stands at path is not the user's; EISDIR: a folder); on failure
    // path is as it was and no temporary name is left. The descriptor stays open.
    int publishPrivate(int fd, const std::wstring& path) const;

    // Removes what an earlier run cut short (killed, or on a volume without O_TMPFILE) left
    // anywhere below the game folder under the module's own names, and nothing else: files of
    // openPrivate's and publishPrivate's (".qiv.private.<pid>.<n>", ".qiv.publish.<pid>.<n>")
    // whose process is gone, and download records ("<name>.zqiv.downloading", ".pqiv", ".tqiv")
    // whose download is gone. Walked from the held folder, never through a link and only into
    // the user's folders; a name goes only when it is no folder and is the user's or the
    // process's own. The number of names removed.
    std::size_t removeLeftovers() const;

    // Replaces (or makes) the file name right in the game folder, as platform::replaceFileAt;
    // EACCES when what stands at the name is not the user's.
    int replaceFile(const std::string& name, const std::string& bytes, const platform::ReplaceOptions& options) const;
    // The space of the game folder's volume, as platform::volumeSpaceAt.
    bool volumeSpace(std::uint64_t& capacity, std::uint64_t& available) const;

private:
    class NameIndex;

    // The descriptor of the folder holding path's last component (kept in the cursor, whose
    // name_ then holds that component), or -1.
    int reach(const std::wstring& path, StatusCursor& cursor) const;
    int walk(const std::vector<std::string>& folders, bool create, platform::Descriptor& parent) const;

    int removeSelf(bool deleteFiles) const;
    // Empties the open folder of its folders (and files when asked), bottom up; EACCES when
    // something not the user's was left.
    int clearFolder(int folder, bool deleteFiles) const;
    // 0 when the name in the open folder is missing or the user's, else EACCES (or lstat's
    // errno).
    int mayChange(int folder, const std::string& name) const;
    // The descriptor, blocking again, when it is a regular file of the user's; else it is
    // closed and -1 with errno fstat's, EISDIR (not a regular file) or EACCES.
    int keepIfUsersFile(int fd) const;
    std::size_t removeLeftoversIn(int folder, int depth) const;
    // Puts the unnamed file under a fresh temporary name in the open folder, which it gives.
    int linkPrivate(int fd, int folder, std::string& temporary) const;

    Utilities::HeldFolder held_;
    std::wstring path_;
    int error_ = 0;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    std::unique_ptr<NameIndex> names_;
};

// The walk of the module's game folder: destDir is a Windows path, or a host path taken as the
// Windows path of its drive; missing folders are made. Judged for the user given (a root
// process's run names the user its host runs it for), else for the process's own user
// (Utilities::holdFolder); a refusal is logged with why.
Utilities::HeldFolder holdGameFolder(const std::wstring& destDir,
                                     const Utilities::FolderUser& user = Utilities::seatFolderUser());

} // namespace updatemodule
