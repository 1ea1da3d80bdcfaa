/*
 * Does file work below one held folder on behalf of one user. A relative path is split into host
 * names, then walked folder by folder through open descriptors, with the owner checked at each
 * step, so a name swapped during the walk does not redirect it. A name missing as written is
 * looked up without regard to case in an index shared by the methods; code that makes a name must
 * report it there. Most methods return 0 or an errno value; those that give a descriptor return -1
 * and set errno. Large files are first written without a name, then published.
 */
#include "updatemodule/GameFolder.h"

#include "platform/AsciiText.h"
#include "platform/FileReplace.h"
#include "updatemodule/ModuleText.h"

#include "platform/Paths.h"
#include "platform/UserFsIdentity.h"
#include "platform/VolumeSpace.h"
#include "platform/WriteAll.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace updatemodule {

namespace {

// The process's umask trims these two where a folder or file is made with them; linkPrivate and
// publishPrivate set kFileMode by fchmod, which the umask does not touch.
constexpr unsigned kFolderMode = 0755;
constexpr unsigned kFileMode = 0644;

struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens "." anew instead of duplicating the descriptor: a duplicate would share the read position,
// so a second listing would start where the first ended. The caller's descriptor stays open when
// the listing is closed.
DirHandle openListing(int folder)
{
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return DirHandle();
    DIR* dir = ::fdopendir(copy);
    // fdopendir takes the descriptor over only when it succeeds; on failure it is still ours to
    // close.
    if (!dir)
        ::close(copy);
    return DirHandle(dir);
}

// The names are gathered whole before they are returned, so a caller may delete entries as it goes
// through them. A folder that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> entryNames(int folder)
{
    std::vector<std::string> names;
    DirHandle dir = openListing(folder);
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir.get()))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

bool isAscii(const std::string& text)
{
    // Without the cast, a platform with signed char would see the byte 0xC3 as negative, and the
    // comparison would miss it.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// A component as its host name; ASCII, by far the most common, needs no conversion.
void hostName(std::wstring_view part, std::string& name)
{
    name.clear();
    for (wchar_t c : part)
    {
        if (c >= 0x80)
        {
            // One wide character is enough to convert the whole component; the ASCII gathered so
            // far is overwritten.
            name = wideToUtf8(std::wstring(part));
            return;
        }
        name += static_cast<char>(c);
    }
}

// The folders' and the last component's host names, into the storage the caller keeps.
bool splitPath(const std::wstring& path, std::vector<std::string>& folders, std::string& last)
{
    if (!isSafeRelativePath(path))
        return false;
    const std::wstring_view text(path);
    std::size_t count = 0;
    std::size_t start = 0;
    // The index runs one past the last character, so the end of the text closes a component as a
    // separator does. "Data\Sound/a.pak" gives "Data", "Sound" and "a.pak"; the last is then moved
    // out of the folders.
    for (std::size_t i = 0; i <= text.size(); ++i)
    {
        if (i < text.size() && text[i] != L'\\' && text[i] != L'/')
            continue;
        // Strings left from an earlier call are reused and new ones are added only when they run
        // out; a cursor asked about many paths thus seldom allocates.
        if (count == folders.size())
            folders.emplace_back();
        hostName(text.substr(start, i - start), folders[count++]);
        start = i + 1;
    }
    folders.resize(count);
    // The loop stores at least one component, so back() is there. The swap leaves last's old text
    // at the end of the list, where pop_back drops it.
    last.swap(folders.back());
    folders.pop_back();
    return true;
}

// Below this many folders the walk for leftovers goes no deeper: each level holds a descriptor.
constexpr int kLeftoverDepth = 128;
const char* const kPrivatePrefix = ".qiv.private.";
const char* const kPublishPrefix = ".qiv.publish.";
// Prefixes that removeLeftovers knows. One passed to temporaryName but not listed here would leave
// its files behind after a crash.
const char* const kTemporaryPrefixes[] = {kPrivatePrefix, kPublishPrefix};
// Each suffix includes the ending of the download itself, since isLeftover cuts off just
// ".downloading" to find the file the record belongs to.
const char* const kRecordSuffixes[] = {".zqiv.downloading", ".pqiv.downloading", ".tqiv.downloading"};

// "<prefix><pid>.<random>": whose it is stays in its name, for the next run's removeLeftovers.
std::string temporaryName(const char* prefix)
{
    // The random part does not make the name unique by itself: callers make the file so that a
    // taken name fails with EEXIST, then try another.
    return prefix + std::to_string(::getpid()) + "." + std::to_string(::random());
}

// Looks at the half-open range [from, to). Ten digits are enough for the largest value of
// random(), 2147483647; an empty range is not a number.
bool isNumber(const std::string& text, std::size_t from, std::size_t to)
{
    if (to <= from || to - from > 10)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

bool endsWith(const std::string& text, const char* suffix)
{
    const std::size_t size = std::char_traits<char>::length(suffix);
    // The size test is strict, so a name that is nothing but the suffix does not match and the
    // part before it has at least one character.
    return text.size() > size && text.compare(text.size() - size, size, suffix) == 0;
}

// Whether the name in the open folder is a leftover of the module's: a temporary file of a
// process that is gone, or a download record whose download is gone.
bool isLeftover(int folder, const std::string& name)
{
    for (const char* prefix : kTemporaryPrefixes)
    {
        const std::size_t start = std::char_traits<char>::length(prefix);
        if (name.compare(0, start, prefix) != 0)
            continue;
        const std::size_t dot = name.find('.', start);
        // For ".qiv.publish.4321.99" start is 13 and dot is 17, so the process is 4321 and the
        // rest is "99". At most nine digits are taken for the process, which keeps the value
        // within a 32-bit pid_t.
        if (dot == std::string::npos || dot - start > 9 || !isNumber(name, start, dot)
            || !isNumber(name, dot + 1, name.size()))
            return false;
        const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str() + start, nullptr, 10));
        // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH means it
        // is gone; EPERM means it runs under another user, and its file stays. Zero is excluded
        // because kill would take it for our own process group.
        return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    for (const char* suffix : kRecordSuffixes)
    {
        if (!endsWith(name, suffix))
            continue;
        // "a.zqiv.downloading" belongs to "a.zqiv". The record counts as left over only when that
        // file is surely absent; a look that fails for another reason keeps it.
        const std::string download = name.substr(0, name.size() - std::char_traits<char>::length(".downloading"));
        struct stat info;
        return ::fstatat(folder, download.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    }
    return false;
}

// A first sieve by name alone, without a system call, for the listing loop of removeLeftoversIn.
// isLeftover, which uses the same tables, has the last word.
bool mayBeLeftover(const std::string& name)
{
    for (const char* prefix : kTemporaryPrefixes)
        if (name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0)
            return true;
    for (const char* suffix : kRecordSuffixes)
        if (endsWith(name, suffix))
            return true;
    return false;
}

} // namespace

// The names of the folders where a name missing as written was looked for, each folder read
// once and its names kept by their form without case; the names this object makes are added.
// What another process makes there later is not seen; a name found here is looked at on disc
// before it is given. Any thread (one lock).
class GameFolder::NameIndex
{
public:
    // The entry of the open folder that equals name without regard to case (an exact match
    // first); name itself when there is none.
    std::string find(int folder, const std::string& name)
    {
        struct stat info;
        // The common case ends here without the lock. An error other than absence also returns the
        // name as written, so the caller's own call meets that error and reports it.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            return name;
        Key key;
        if (!keyOf(folder, key))
            return name;
        // Held while the folder is read too, so threads that miss names in the same folder at once
        // do not each read it.
        std::lock_guard<std::mutex> lock(mutex_);
        auto indexed = folders_.find(key);
        if (indexed == folders_.end())
            indexed = folders_.emplace(key, read(folder)).first;
        // Asked for "data.pak" in a folder that holds "Data.PAK", both fold to "data.pak" and the
        // second is the candidate.
        const auto candidates = indexed->second.find(folded(name));
        if (candidates == indexed->second.end())
            return name;
        // Entries are not taken out when files are deleted, so each candidate is checked on disc
        // and a stale one is passed over. The name itself was found missing above and needs no
        // second look.
        for (const std::string& candidate : candidates->second)
            if (candidate != name && ::fstatat(folder, candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                return candidate;
        return name;
    }

    // The name was made in the open folder.
    void made(int folder, const std::string& name)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // With nothing indexed there is nothing to keep up to date, and the fstat is spared. A
            // folder read later lists the name by itself, because callers report it after making
            // it.
            if (folders_.empty())
                return;
        }
        Key key;
        if (!keyOf(folder, key))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto indexed = folders_.find(key);
        // Not read yet: find will read the folder when it first needs it, and the new name will be
        // in that listing.
        if (indexed == folders_.end())
            return;
        std::vector<std::string>& same = indexed->second[folded(name)];
        // A file replaced again and again under one name is reported each time; the check keeps
        // the list from growing.
        if (std::find(same.begin(), same.end(), name) == same.end())
            same.push_back(name);
    }

private:
    using Key = std::pair<dev_t, ino_t>;
    using Names = std::unordered_map<std::string, std::vector<std::string>>;

    // Device and inode identify the folder, so different descriptors for the same folder share one
    // set of names.
    static bool keyOf(int folder, Key& key)
    {
        struct stat info;
        if (::fstat(folder, &info) != 0)
            return false;
        key = Key(info.st_dev, info.st_ino);
        return true;
    }

    // Case folds ASCII letters to ASCII letters only: the common ASCII name needs no conversion.
    static std::string folded(const std::string& name)
    {
        if (!isAscii(name))
            return wideToUtf8(lowerCase(utf8ToWide(name)));
        std::string lower(name);
        for (char& c : lower)
            c = platform::asciiLower(c);
        return lower;
    }

    static Names read(int folder)
    {
        Names names;
        for (std::string& name : entryNames(folder))
        {
            // Computed before the push, which moves the text out of name.
            std::string key = folded(name);
            names[std::move(key)].push_back(std::move(name));
        }
        return names;
    }

    std::mutex mutex_;
    // Gains an entry for a folder where a name was missing; entries are not dropped while the
    // object lives.
    std::map<Key, Names> folders_;
};

// Accepts the destination as a Windows path or a host path and holds the folder under its Windows
// form. A path that cannot be converted, whether the conversion throws or returns nothing, becomes
// a refused folder with EINVAL instead of an exception.
Utilities::HeldFolder holdGameFolder(const std::wstring& destDir, const Utilities::FolderUser& user)
{
    const std::string text = wideToUtf8(destDir);
    std::string windows;
    try
    {
        windows = platform::isWindowsPath(text) ? text : platform::windowsPath(text);
    }
    catch (...)
    {
        windows.clear();
    }
    if (windows.empty())
        return Utilities::refusedFolder(text, EINVAL, "it has no Windows form");
    return Utilities::holdFolder(windows, Utilities::MissingFolders::Make, Poco::Logger::get("updatemodule"),
                                 Utilities::FolderUse::Write, user);
}

// A folder that could not be held does not throw: the object stands, and error_ says why.
GameFolder::GameFolder(Utilities::HeldFolder held, std::wstring path)
    : held_(std::move(held))
    , path_(std::move(path))
    , names_(std::make_unique<NameIndex>())
{
    if (path_.empty())
        path_ = utf8ToWide(held_.windowsPath());
    if (!isOpen())
    {
        // Keeps error_ from being 0 for a folder that is not open, which a caller would read as
        // success.
        error_ = held_.error() != 0 ? held_.error() : ENOENT;
        return;
    }
    owner_ = held_.user().uid;
    group_ = held_.user().gid;
    struct stat info;
    // When the held folder is the user's, new files follow its group instead of the user's own:
    // with a folder of 1000:100 and a user of 1000:1000, they become 1000:100.
    if (::fstat(held_.descriptor(), &info) == 0 && isUsers(info))
        group_ = info.st_gid;
}

// Defined here because NameIndex is complete only in this file, and unique_ptr needs the complete
// type to delete it.
GameFolder::~GameFolder() = default;

// Whether the name may be replaced or removed: 0 when it is the user's or does not exist, EACCES
// when it is someone else's. A link is judged by its own owner, not its target's.
int GameFolder::mayChange(int folder, const std::string& name) const
{
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    return isUsers(info) ? 0 : EACCES;
}

void GameFolder::adopt(int fd) const
{
    // Only root can give a file away; otherwise it already belongs to the process. A failed open
    // may be passed in: with -1 nothing is called that would change errno, so the caller still
    // sees the reason.
    if (::geteuid() == 0 && fd >= 0)
        (void)::fchown(fd, owner_, group_);
}

// Gives a file in the held folder's volume that no path leads to, so it vanishes with its last
// descriptor unless publishPrivate names it. The mode stays 0600 until then.
int GameFolder::openPrivate() const
{
    if (!isOpen())
    {
        errno = EBADF;
        return -1;
    }
    const int fd = ::openat(held_.descriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors are the ways a volume or kernel without O_TMPFILE answers. Others, such
    // as a full disc, would meet the fallback as well and go straight to the caller.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT))
        return fd;
    // A volume without unnamed files: a new file of the process's own (0600, made exclusively),
    // its name dropped at once. Not in memory: a download may be gigabytes.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string name = temporaryName(kPrivatePrefix);
        const int made =
            ::openat(held_.descriptor(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made >= 0)
        {
            ::unlinkat(held_.descriptor(), name.c_str(), 0);
            return made;
        }
        // Only a taken name is worth another try; after a hundred of them errno is still EEXIST.
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Puts the content of fd into the folder under a new name, by a link or else by a copy. After 0
// the caller must move or remove that name; after an error no unfinished copy is meant to remain.
int GameFolder::linkPrivate(int fd, int folder, std::string& temporary) const
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        temporary = temporaryName(kPublishPrefix);
        // An unnamed file of O_TMPFILE's takes a name this way (root may link a descriptor).
        if (::linkat(fd, "", folder, temporary.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno == EEXIST)
            continue;
        // Not linkable (no O_TMPFILE on the volume, or not root): a copy, root's 0600 until
        // it is whole.
        const platform::Descriptor copy(
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (copy.get() < 0 && errno == EEXIST)
            continue;
        if (copy.get() < 0)
            return errno;
        int result = 0;
        char block[65536];
        // Reads by explicit position, so the copy starts at byte 0 wherever the writer left fd,
        // and leaves fd's own position alone.
        for (off_t at = 0;;)
        {
            const ssize_t n = ::pread(fd, block, sizeof block, at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                result = n < 0 ? errno : 0;
                break;
            }
            if ((result = platform::writeAll(copy.get(), block, static_cast<std::size_t>(n))) != 0)
                break;
            at += n;
        }
        // The copy is a file of its own, so the mode and owner publishPrivate gave to fd do not
        // reach it and are set again, once all bytes are in.
        if (result == 0 && ::fchmod(copy.get(), kFileMode) != 0)
            result = errno;
        if (result == 0)
            adopt(copy.get());
        if (result != 0)
            ::unlinkat(folder, temporary.c_str(), 0);
        return result;
    }
    return EEXIST;
}

// The name ends up in the case asked for: with "Data.pak" standing and "data.pak" published, the
// new file is moved in first and the old one is removed after, so a failed move leaves the old
// file. fd remains the caller's to close on success and failure alike.
int GameFolder::publishPrivate(int fd, const std::wstring& path) const
{
    platform::Descriptor parent;
    std::vector<std::string> folders;
    std::string written;
    if (!splitPath(path, folders, written))
        return EINVAL;
    if (const int result = walk(folders, true, parent))
        return result;
    const std::string found = names_->find(parent.get(), written);
    // Refusals come before any change to fd or to the target's name, though missing parent folders
    // may have been made by then.
    if (const int refused = mayChange(parent.get(), found))
        return refused;
    struct stat standing;
    if (::fstatat(parent.get(), found.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(standing.st_mode))
        return EISDIR;
    // What createNew would have made: the user's, 0644, before anyone can open it by a name.
    if (::fchmod(fd, kFileMode) != 0)
        return errno;
    adopt(fd);
    std::string temporary;
    if (const int result = linkPrivate(fd, parent.get(), temporary))
        return result;
    // The temporary name is in the target's own folder, hence on the same volume.
    const int moved = platform::moveFileAt(parent.get(), temporary, parent.get(), written);
    if (moved != 0)
    {
        ::unlinkat(parent.get(), temporary.c_str(), 0);
        return moved;
    }
    names_->made(parent.get(), written);
    // The old file under another case goes, as replaceWithNew's does.
    if (found != written && mayChange(parent.get(), found) == 0)
        ::unlinkat(parent.get(), found.c_str(), 0);
    return 0;
}

// Opens the folders one below the other and leaves the last in parent. With "Sound" on disc,
// "sound" is missing as written, found through the index and opened by its real name. With create,
// missing folders are made.
int GameFolder::walk(const std::vector<std::string>& folders, bool create, platform::Descriptor& parent) const
{
    if (!isOpen())
        return EBADF;
    parent.reset();
    if (folders.empty())
    {
        // A descriptor of its own even for the held folder, so the caller can close parent without
        // closing what the object holds.
        parent.reset(::openat(held_.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return parent.get() < 0 ? errno : 0;
    }
    for (const std::string& component : folders)
    {
        const int at = parent.get() < 0 ? held_.descriptor() : parent.get();
        // The exact name first: a listing is read only for a name missing as written.
        std::string name = component;
        int next = platform::openFolderBelow(at, name);
        if (next < 0 && errno == ENOENT)
        {
            // The lookup makes system calls of its own, so errno no longer tells of the open; when
            // no other case is found it is set back to ENOENT for the test that decides about
            // making the folder.
            const std::string found = names_->find(at, component);
            if (found != component)
            {
                name = found;
                next = platform::openFolderBelow(at, name);
            }
            else
                errno = ENOENT;
        }
        if (next < 0 && create && (errno == ENOENT || errno == ENOTDIR))
        {
            // A file where a folder must stand gives way to the folder, when it is the user's.
            if (errno == ENOTDIR)
            {
                if (const int refused = mayChange(at, name))
                    return refused;
                if (::unlinkat(at, name.c_str(), 0) != 0)
                    return errno;
            }
            {
                // Made as the user, on this thread only: the user's from its making, and
                // only where the user may make it.
                const platform::UserFsIdentity user(held_.user(), group_);
                if (user.error() != 0)
                    return user.error();
                // EEXIST is no failure: another process was quicker, and the owner check below
                // decides whether its folder will do.
                if (::mkdirat(at, name.c_str(), kFolderMode) != 0 && errno != EEXIST)
                    return errno;
            }
            names_->made(at, name);
            next = platform::openFolderBelow(at, name);
        }
        if (next < 0)
            return errno;
        // Closes the level above, so at must not be used from here on; the walk holds one
        // descriptor however long the path is.
        parent.reset(next);
        // Judged on what was opened: a folder made meanwhile by someone else, or root's own
        // folder renamed here by the user, is not the user's.
        struct stat info;
        if (::fstat(parent.get(), &info) != 0)
            return errno;
        // The check is inside the loop because a folder owned by someone else must stop the walk
        // before anything below it is opened or made.
        if (!isUsers(info))
        {
            parent.reset();
            return EACCES;
        }
    }
    return 0;
}

// Splits the path, walks to its parent and replaces name with the entry that stands there in any
// case, or leaves it as written. Methods that need both the written and the found name call
// splitPath and walk themselves.
int GameFolder::openParent(const std::wstring& path, bool createParents, platform::Descriptor& parent,
                           std::string& name) const
{
    std::vector<std::string> folders;
    if (!splitPath(path, folders, name))
        return EINVAL;
    const int result = walk(folders, createParents, parent);
    if (result == 0)
        name = names_->find(parent.get(), name);
    return result;
}

// Takes fd over: it is either returned in blocking mode or closed. The open file is judged, not
// its name, so what was checked is what will be read or written.
int GameFolder::keepIfUsersFile(int fd) const
{
    struct stat info;
    int refused = 0;
    if (::fstat(fd, &info) != 0)
        refused = errno;
    else if (!S_ISREG(info.st_mode))
        refused = EISDIR;
    else if (!isUsers(info))
        refused = EACCES;
    // The reason is kept aside because close may overwrite errno.
    if (refused != 0)
    {
        ::close(fd);
        errno = refused;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int GameFolder::openRead(const std::wstring& path) const
{
    platform::Descriptor parent;
    std::string name;
    const int result = openParent(path, false, parent, name);
    if (result != 0)
    {
        errno = result;
        return -1;
    }
    // Non-blocking for the open only: a FIFO planted in the folder must not hold us up.
    const int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    return fd < 0 ? -1 : keepIfUsersFile(fd);
}

// Fails with EEXIST when the name stands in any case: openParent returns the standing entry, and
// O_EXCL refuses that one.
int GameFolder::createNew(const std::wstring& path, bool createParents) const
{
    platform::Descriptor parent;
    std::string name;
    const int result = openParent(path, createParents, parent, name);
    if (result != 0)
    {
        errno = result;
        return -1;
    }
    const int fd =
        ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0)
        names_->made(parent.get(), name);
    adopt(fd);
    return fd;
}

// Removes the old file, then makes an empty one under the name as written, in a parent that must
// exist. Between the two steps the name is absent, whereas publishPrivate keeps the old file until
// the new one is complete.
int GameFolder::replaceWithNew(const std::wstring& path) const
{
    platform::Descriptor parent;
    std::vector<std::string> folders;
    std::string written;
    if (!splitPath(path, folders, written))
    {
        errno = EINVAL;
        return -1;
    }
    if (const int result = walk(folders, false, parent))
    {
        errno = result;
        return -1;
    }
    const std::string found = names_->find(parent.get(), written);
    if (const int refused = mayChange(parent.get(), found))
    {
        errno = refused;
        return -1;
    }
    if (::unlinkat(parent.get(), found.c_str(), 0) != 0 && errno != ENOENT)
    {
        // A folder at the name is reported as a name already taken.
        if (errno == EISDIR)
            errno = EEXIST;
        return -1;
    }
    // Once the old name is gone, the new file takes the name as written.
    const int fd =
        ::openat(parent.get(), written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0)
        names_->made(parent.get(), written);
    adopt(fd);
    return fd;
}

int GameFolder::openAppend(const std::wstring& path, bool createParents) const
{
    platform::Descriptor parent;
    std::string name;
    const int result = openParent(path, createParents, parent, name);
    if (result != 0)
    {
        errno = result;
        return -1;
    }
    // If another process makes the file between the two opens, the second says EEXIST and the next
    // round opens that file. O_EXCL also tells who made it: only a file made here is given to the
    // user, an existing one must already be the user's.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        int fd = ::openat(parent.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0)
            return keepIfUsersFile(fd);
        if (errno != ENOENT)
            return -1;
        fd = ::openat(parent.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kFileMode);
        if (fd >= 0)
        {
            names_->made(parent.get(), name);
            adopt(fd);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

bool GameFolder::status(const std::wstring& path, struct stat& info) const
{
    StatusCursor fresh;
    return status(path, info, fresh);
}

// Returns the descriptor of the path's parent folder. It belongs to the cursor and holds until the
// cursor goes to another folder, so questions about files of one folder cost one walk.
int GameFolder::reach(const std::wstring& path, StatusCursor& cursor) const
{
    std::vector<std::string>& folders = cursor.wanted_;
    if (!splitPath(path, folders, cursor.name_))
        return -1;
    // The descriptor must be tested too: a new cursor has no folders, just as a path directly
    // below the held folder has none, and the comparison alone would skip the first walk. Folders
    // are compared as written, so "Data" and "data" are walked separately.
    if (cursor.parent_.get() < 0 || cursor.folders_ != folders)
    {
        // Only a folder that was reached is kept: a missing one is looked for again.
        cursor.folders_.clear();
        // The listing belongs to the folder being left; kept, it would answer for the wrong one.
        cursor.listed_ = false;
        cursor.listing_.clear();
        if (walk(folders, false, cursor.parent_) != 0)
        {
            cursor.parent_.reset();
            return -1;
        }
        cursor.folders_.swap(folders);
    }
    return cursor.parent_.get();
}

bool GameFolder::status(const std::wstring& path, struct stat& info, StatusCursor& cursor) const
{
    const int parent = reach(path, cursor);
    if (parent < 0)
        return false;
    const std::string& name = cursor.name_;
    // A link is reported as a link, so isFile and isFolder are false for it whatever it points to.
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    const std::string found = names_->find(parent, name);
    // The index only gives a name; this second call fills info, and fails if the entry has gone
    // since.
    return found != name && ::fstatat(parent, found.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Reads the parent's listing at the first question and answers the next ones from memory. It is a
// snapshot: a file made or removed since is not noticed while the cursor stays on that folder.
bool GameFolder::exists(const std::wstring& path, StatusCursor& cursor) const
{
    const int parent = reach(path, cursor);
    if (parent < 0)
        return false;
    if (!cursor.listed_)
    {
        cursor.listing_ = entryNames(parent);
        // binary_search needs this order; it is by bytes, so only the exact case matches here.
        std::sort(cursor.listing_.begin(), cursor.listing_.end());
        cursor.listed_ = true;
    }
    if (std::binary_search(cursor.listing_.begin(), cursor.listing_.end(), cursor.name_))
        return true;
    // Missing as written: the name in another case is looked for as status does.
    struct stat info;
    const std::string found = names_->find(parent, cursor.name_);
    return found != cursor.name_ && ::fstatat(parent, found.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool GameFolder::isFile(const std::wstring& path) const
{
    struct stat info;
    return status(path, info) && S_ISREG(info.st_mode);
}

bool GameFolder::isFolder(const std::wstring& path) const
{
    struct stat info;
    return status(path, info) && S_ISDIR(info.st_mode);
}

// A missing file, a folder and an empty file all give 0; isFile tells them apart.
std::uint64_t GameFolder::fileSize(const std::wstring& path) const
{
    struct stat info;
    return status(path, info) && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
}

bool GameFolder::isReadOnly(const std::wstring& path) const
{
    struct stat info;
    // The owner's write bit stands for the read-only attribute; resetAttributes sets the same bit.
    return status(path, info) && S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0;
}

int GameFolder::resetAttributes(const std::wstring& path) const
{
    platform::Descriptor parent;
    std::string name;
    int result = openParent(path, false, parent, name);
    if (result != 0)
        return result;
    struct stat info;
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // Asked before the owner: where there is nothing to change, a file of someone else's is no
    // error.
    if (!S_ISREG(info.st_mode) || (info.st_mode & S_IWUSR))
        return 0;
    if (!isUsers(info))
        return EACCES;
    // The mask drops the file type and keeps the permission bits: 0100444 becomes 0444, and with
    // the owner's write bit 0644.
    return ::fchmodat(parent.get(), name.c_str(), (info.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                                              : errno;
}

// Success means there is no such file afterwards, so a missing file or parent gives 0. A folder at
// the name is left alone and gives 0 as well.
int GameFolder::removeFile(const std::wstring& path) const
{
    platform::Descriptor parent;
    std::string name;
    const int result = openParent(path, false, parent, name);
    if (result == ENOENT || result == ENOTDIR)
        return 0;
    if (result != 0)
        return result;
    struct stat info;
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(info.st_mode))
        return 0;
    if (!isUsers(info))
        return EACCES;
    return ::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// Both parents must exist. A target that stands in another case is the one replaced and keeps its
// name: moving to "data.pak" over "Data.PAK" gives "Data.PAK".
int GameFolder::rename(const std::wstring& from, const std::wstring& to) const
{
    platform::Descriptor fromParent;
    platform::Descriptor toParent;
    std::string fromName;
    std::string toName;
    int result = openParent(from, false, fromParent, fromName);
    if (result == 0)
        result = openParent(to, false, toParent, toName);
    if (result == 0)
        result = mayChange(fromParent.get(), fromName);
    // Both ends are checked before anything moves, since the move takes away the source's name and
    // may take the target's file.
    if (result == 0)
        result = mayChange(toParent.get(), toName);
    if (result != 0)
        return result;
    result = platform::moveFileAt(fromParent.get(), fromName, toParent.get(), toName);
    if (result == 0)
        names_->made(toParent.get(), toName);
    return result;
}

// The last component only marks where the folders end: "Data\Sound\a.pak" makes "Data" and
// "Sound", not the file.
int GameFolder::createParentFolders(const std::wstring& path) const
{
    platform::Descriptor parent;
    std::string name;
    return openParent(path, true, parent, name);
}

// Asks about the owner only, not about mode bits or free space. A missing file in an existing
// parent gives 0, a missing parent ENOENT.
int GameFolder::mayWrite(const std::wstring& path) const
{
    platform::Descriptor parent;
    std::string name;
    const int result = openParent(path, false, parent, name);
    return result != 0 ? result : mayChange(parent.get(), name);
}

// Empties the folder from the deepest level up and goes on after an error, returning the last one
// noted. Without deleteFiles only folders that are or become empty go, because AT_REMOVEDIR
// refuses the others.
int GameFolder::clearFolder(int folder, bool deleteFiles) const
{
    int result = 0;
    for (const std::string& name : entryNames(folder))
    {
        struct stat info;
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
        {
            platform::Descriptor below(platform::openFolderBelow(folder, name));
            if (below.get() < 0)
                continue;
            // Judged on the opened folder before going in, so nothing is deleted inside a folder
            // that is not the user's.
            if (::fstat(below.get(), &info) != 0 || !isUsers(info))
            {
                result = EACCES;
                continue;
            }
            if (const int inside = clearFolder(below.get(), deleteFiles))
                result = inside;
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        }
        else if (deleteFiles && !isUsers(info))
            result = EACCES;
        else if (deleteFiles)
            ::unlinkat(folder, name.c_str(), 0);
    }
    return result;
}

// An empty path means the held folder itself. Without deleteFiles, a tree that still holds a file
// ends with the error of removing a folder that is not empty.
int GameFolder::removeTree(const std::wstring& path, bool deleteFiles) const
{
    if (!isOpen())
        return EBADF;
    if (path.empty())
        return removeSelf(deleteFiles);
    platform::Descriptor parent;
    std::string name;
    int result = openParent(path, false, parent, name);
    if (result != 0)
        return result;
    platform::Descriptor below(platform::openFolderBelow(parent.get(), name));
    if (below.get() < 0)
        return errno;
    struct stat info;
    if (::fstat(below.get(), &info) != 0)
        return errno;
    // clearFolder checks what lies below the folder it is given, not that folder, so its owner is
    // checked here.
    if (!isUsers(info))
        return EACCES;
    if (const int left = clearFolder(below.get(), deleteFiles))
        return left;
    return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int GameFolder::removeSelf(bool deleteFiles) const
{
    if (const int left = clearFolder(held_.descriptor(), deleteFiles))
        return left;
    // The user may have put another folder at the name since the walk: only the held one goes.
    return held_.removeEmpty();
}

std::size_t GameFolder::removeLeftovers() const
{
    return isOpen() ? removeLeftoversIn(held_.descriptor(), 0) : 0;
}

std::size_t GameFolder::removeLeftoversIn(int folder, int depth) const
{
    std::vector<std::string> folders;
    std::vector<std::string> candidates;
    {
        // The handle lives only in this block: the listing is closed before the recursion, which
        // leaves one descriptor held per level instead of two.
        DirHandle dir = openListing(folder);
        if (!dir)
            return 0;
        // The kind the listing gives spares a status of every file of the game.
        while (const dirent* entry = ::readdir(dir.get()))
        {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // Some volumes do not tell the kind. Such an entry counts as a folder and, if its name
            // fits, as a candidate too; the checks below sort it out.
            if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
                folders.push_back(name);
            if (entry->d_type != DT_DIR && mayBeLeftover(name))
                candidates.push_back(name);
        }
    }
    std::size_t removed = 0;
    for (const std::string& name : candidates)
    {
        struct stat info;
        // Files of the process's own user are accepted besides the game user's: a temporary file
        // left before adopt ran is still root's. isLeftover comes last as it may need further
        // system calls.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode)
            || (!isUsers(info) && info.st_uid != ::geteuid()) || !isLeftover(folder, name))
            continue;
        if (::unlinkat(folder, name.c_str(), 0) == 0)
            ++removed;
    }
    if (depth >= kLeftoverDepth)
        return removed;
    for (const std::string& name : folders)
    {
        const platform::Descriptor below(platform::openFolderBelow(folder, name));
        struct stat info;
        // Folders of another owner are not entered, and one that cannot be opened is skipped
        // without ending the sweep.
        if (below.get() >= 0 && ::fstat(below.get(), &info) == 0 && isUsers(info))
            removed += removeLeftoversIn(below.get(), depth + 1);
    }
    return removed;
}

// Works directly in the held folder. The name is neither split nor looked up in another case, so
// it must be a single component written as it should stand on disc.
int GameFolder::replaceFile(const std::string& name, const std::string& bytes,
                            const platform::ReplaceOptions& options) const
{
    if (!isOpen())
        return EBADF;
    if (const int refused = mayChange(held_.descriptor(), name))
        return refused;
    const int result = platform::replaceFileAt(held_.descriptor(), name, bytes, options);
    if (result == 0)
        names_->made(held_.descriptor(), name);
    return result;
}

bool GameFolder::volumeSpace(std::uint64_t& capacity, std::uint64_t& available) const
{
    // When the folder is not open, both results are left as the caller set them.
    return isOpen() && platform::volumeSpaceAt(held_.descriptor(), held_.windowsPath(), capacity, available);
}

} // namespace updatemodule
