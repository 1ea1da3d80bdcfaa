#include "common/HeldFolder.h"

#include "common/FolderWriters.h"
#include "common/Log.h"
#include "platform/AsciiText.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/String.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

namespace Utilities {

namespace {

constexpr mode_t kFolderMode = 0755;
// As the kernel's limit for one look-up.
constexpr int kMostLinks = 40;

// The machine folders of a drive's root (C:\Windows and the like), which root relies on.
bool isMachineFolderName(const std::string& name)
{
    static const char* const names[] = {"Windows", "ProgramData", "Program Files", "Program Files (x86)", "Users"};
    for (const char* machine : names)
        if (Poco::icompare(name, machine) == 0)
            return true;
    return false;
}

// The names Windows gives its devices, which no file or folder can have: "CON", "con.txt" and
// "Nul .tar.gz" all name the device.
bool isDeviceName(const std::string& name)
{
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    base = platform::asciiLower(base);
    static const char* const devices[] = {"con", "prn", "aux", "nul"};
    for (const char* device : devices)
        if (base == device)
            return true;
    if (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0)
        return false;
    const std::string number = base.substr(3);
    // COM1 to COM9, and COM¹, COM² and COM³ (superscript digits, in UTF-8), the same for LPT.
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2"
           || number == "\xC2\xB3";
}

// One name of a path: "." and ".." are steps, not names; Windows drops a last blank or dot from
// a name, so a folder made under one would not be the one asked for.
bool windowsAllowsName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return true;
    return name.back() != ' ' && name.back() != '.' && !isDeviceName(name);
}

// The user the folders are for: the one the caller names when the process is root (none:
// root's own), else the process itself.
std::optional<platform::SessionUser> folderUser(const FolderUser& user)
{
    return ::geteuid() == 0 ? user.account : std::nullopt;
}

// Who the folders are judged for: the user as for folderUser, else the process's own user, or
// its bare ids when the passwd database does not know it.
platform::SessionUser judgedUser(const std::optional<platform::SessionUser>& owner)
{
    if (owner)
        return *owner;
    if (std::optional<platform::SessionUser> self = platform::lookupUser(::geteuid()))
        return *self;
    return platform::SessionUser{::geteuid(), ::getegid(), std::string(), std::string(), std::string()};
}

// Root as the one whose folders are judged: who besides the user and root may change a folder
// becomes who besides root may. Never destroyed: a library's exit handler registered before it
// was made (the update module's) runs after the statics made later have gone, and its runs still
// judge folders.
const platform::SessionUser& rootAlone()
{
    static const platform::SessionUser& root = *new platform::SessionUser(
        platform::lookupUser(0u).value_or(platform::SessionUser{0, 0, "root", "/", std::string()}));
    return root;
}

// Whether no one but root may change the open folder (owner, group, mode, ACLs), as a game
// folder's parents are judged for the user. On the way (last false) a sticky folder leaves
// root's entries to root.
bool onlyRootMayChange(int folder, const struct stat& info, bool last)
{
    return othersReason(folder, info, rootAlone(), last) == nullptr;
}

std::string joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool endsWithExe(const std::string& name)
{
    return name.size() > 4 && platform::asciiLower(name.substr(name.size() - 4)) == ".exe";
}

// The Windows names of a path below its drive (or of a relative path), "." dropped and ".."
// resolved as Windows does, never above the first name. false for a ".." that would climb
// above it when climbing is refused.
bool windowsNames(const std::string& text, std::size_t from, bool mayClimbAbove, std::vector<std::string>& names)
{
    std::string current;
    const auto take = [&]() {
        if (current == "..")
        {
            if (!names.empty())
                names.pop_back();
            else if (!mayClimbAbove)
                return false;
        }
        else if (!current.empty() && current != ".")
            names.push_back(current);
        current.clear();
        return true;
    };
    for (std::size_t at = from; at < text.size(); ++at)
    {
        if (!platform::isSeparator(text[at]))
            current += text[at];
        else if (!take())
            return false;
    }
    return take();
}

// An entry met by a walk, opened without following it (O_PATH), and what it is.
struct MetEntry
{
    platform::Descriptor handle;
    struct stat info
    {};
    std::string name; // as found
};

// Finds the name in the open folder: the name itself, else (a Windows name) the one entry
// that matches it by case. 0 with the entry opened, ENOENT when there is none, EILSEQ when
// several match by case and none exactly, else the errno that stopped it.
int findEntry(int folder, const std::string& name, bool windows, MetEntry& met)
{
    const auto open = [&](const std::string& found) {
        met.handle.reset(::openat(folder, found.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (met.handle.get() < 0)
            return errno;
        met.name = found;
        return ::fstat(met.handle.get(), &met.info) == 0 ? 0 : errno;
    };
    const int error = open(name);
    if (error != ENOENT || !windows)
        return error;
    std::string found;
    if (const int failed = platform::findNameIgnoringCase(folder, name, found))
        return failed;
    // A name found by case that is gone when opened is no missing folder: the walk stops.
    const int opened = open(found);
    return opened == ENOENT ? EAGAIN : opened;
}

// Opens the folder met (O_PATH) for reading: the same folder, never one put at its name since.
int openMetFolder(const MetEntry& met)
{
    return ::openat(met.handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A name still to walk: of the path itself (a host name of the drive's folder, or a Windows name
// below it), or of a link's target.
struct PendingName
{
    std::string text;
    bool windows = false;
    bool ofLink = false;
    // Made by someone else while the walk would have made it: it must be there now.
    bool mustExist = false;
};

// Why a walk refused: its errno-like code, why in words, and the host file where.
struct Refusal
{
    int error = 0;
    std::string reason;
    std::string at;
    bool others = false; // EPERM: users other than the user and root may change it
    bool onTheWay = false;
    bool notWritable = false;
};

} // namespace

// One walk of a Windows path from "/" for one user; see HeldFolder.h.
class FolderWalk
{
public:
    FolderWalk(const std::string& path, MissingFolders missing, bool judgeUse, const FolderUser& user)
        : _path(path)
        , _missing(missing)
        , _judgeUse(judgeUse)
        , _owner(folderUser(user))
        , _user(judgedUser(_owner))
        , _mayAct(user.mayAct)
    {
    }

    HeldFolder run(Poco::Logger& logger);

    // A file below the held folder as the walk on to it found it: opened, with its host path,
    // its folder's, and its Windows spelling.
    struct FileBelow
    {
        platform::Descriptor file;
        std::string host;
        std::string folderHost;
        std::string spelling;
    };

    // Walks on from the held folder to the file at relative (Windows names; no link followed;
    // each entry judged on what was met, before it is opened for reading: a FIFO's open would
    // wait for a writer). A program may be named with ".exe" where ours has none, and it and every
    // folder on its way must be no one else's to change. nullopt with why when refused.
    static std::optional<FileBelow> fileBelow(const HeldFolder& held, const std::string& relative, bool program,
                                              std::string& why);

private:
    struct Held
    {
        platform::Descriptor folder;
        std::string host;
    };

    int start();
    int step();
    int takeFolder(MetEntry& met, const PendingName& name);
    int takeLink(MetEntry& met, const PendingName& name);
    int meetMissing(const PendingName& name);
    int judgeMissingTail(const PendingName& first);
    int makeFolder(const PendingName& name);
    int meetMade(const PendingName& name);
    bool gameArea(const std::string& first) const;
    bool rootMayMake(const PendingName& name) const;
    int judge(int folder, const std::string& host, bool last);
    int userMayUse(const std::string& reached, bool madeForUser);
    int refuse(int error, const std::string& reason, const std::string& at);
    void log(Poco::Logger& logger) const;

    const std::string& top() const { return _held.back().host; }
    bool forUser() const { return _owner && _owner->uid != 0; }

    const std::string& _path;
    const MissingFolders _missing;
    const bool _judgeUse;
    const std::optional<platform::SessionUser> _owner;
    const platform::SessionUser _user;
    const std::function<bool()> _mayAct;

    std::string _drive;     // "C:" as written
    std::string _driveHost; // the drive's folder as the table names it
    std::size_t _windowsCount = 0;
    std::vector<std::string> _windowsNames;
    std::vector<Held> _held;
    std::vector<PendingName> _pending; // the next one last
    int _links = 0;
    std::size_t _windowsTaken = 0; // Windows names walked so far
    std::string _windows;          // the Windows spelling so far
    bool _tailJudged = false;      // the missing folders were judged; now they are made
    bool _missingTail = false;     // Judge: the folder is not there
    // Only root may change every folder and link on the way so far, above the drive's folder
    // and itself.
    bool _wayRootsOnly = true;
    std::string _missingHost; // Judge: the host path with the missing names as written
    Refusal _refusal;
};

int FolderWalk::refuse(int error, const std::string& reason, const std::string& at)
{
    _refusal.error = error;
    _refusal.reason = reason;
    _refusal.at = at;
    return error;
}

int FolderWalk::start()
{
    if (_path.size() < 2 || _path[1] != ':' || !platform::isWindowsPath(_path)
        || (_path.size() > 2 && !platform::isSeparator(_path[2])) || _path.find('\0') != std::string::npos
        || !windowsAllowsFolderPath(_path))
        return refuse(EINVAL, "it is no path Windows could have", std::string());
    _drive = _path.substr(0, 2);
    try
    {
        _driveHost = platform::driveFolder(_path[0]);
    }
    catch (const Poco::Exception&)
    {
    }
    if (_driveHost.empty() || _driveHost.front() != '/')
        return refuse(EINVAL, "its drive is not known", std::string());
    windowsNames(_path, 2, true, _windowsNames);
    _windowsCount = _windowsNames.size();
    for (auto name = _windowsNames.rbegin(); name != _windowsNames.rend(); ++name)
        _pending.push_back(PendingName{*name, true, false, false});
    const std::vector<std::string> hostNames = platform::hostPathComponents(_driveHost);
    for (auto name = hostNames.rbegin(); name != hostNames.rend(); ++name)
        _pending.push_back(PendingName{*name, false, false, false});
    _windows = _drive;
    _held.push_back(Held{platform::Descriptor(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "/"});
    struct stat top
    {};
    if (_held.back().folder.get() < 0 || ::fstat(_held.back().folder.get(), &top) != 0)
        return refuse(errno, std::strerror(errno), "/");
    _wayRootsOnly = onlyRootMayChange(_held.back().folder.get(), top, false);
    return judge(_held.back().folder.get(), "/", _pending.empty());
}

int FolderWalk::judge(int folder, const std::string& host, bool last)
{
    struct stat info;
    if (::fstat(folder, &info) != 0)
        return refuse(errno, "it cannot be examined", host);
    if (const char* reason = othersReason(folder, info, _user, last))
    {
        _refusal.others = true;
        _refusal.onTheWay = !last;
        return refuse(EPERM, reason, host);
    }
    return 0;
}

int FolderWalk::step()
{
    PendingName name = _pending.back();
    _pending.pop_back();
    if (name.text == ".")
        return 0;
    if (name.text == "..")
    {
        // Within the walk's own folders: the one it came from.
        if (_held.size() > 1)
            _held.pop_back();
        return 0;
    }
    MetEntry met;
    const int error = findEntry(_held.back().folder.get(), name.text, name.windows, met);
    if (error == ENOENT && !name.mustExist)
        return meetMissing(name);
    if (error == EILSEQ)
        return refuse(EILSEQ, "'" + name.text + "' names more than one entry by case", top());
    if (error != 0)
        return refuse(error == EAGAIN ? ENOENT : error, std::strerror(error == EAGAIN ? ENOENT : error),
                      joined(top(), name.text));
    if (S_ISLNK(met.info.st_mode))
        return takeLink(met, name);
    if (!S_ISDIR(met.info.st_mode))
        return refuse(ENOTDIR, std::strerror(ENOTDIR), joined(top(), met.name));
    return takeFolder(met, name);
}

int FolderWalk::takeFolder(MetEntry& met, const PendingName& name)
{
    platform::Descriptor folder(openMetFolder(met));
    const std::string host = joined(top(), met.name);
    if (folder.get() < 0)
        return refuse(errno, std::strerror(errno), host);
    if (const int error = judge(folder.get(), host, _pending.empty()))
        return error;
    _held.push_back(Held{std::move(folder), host});
    if (!name.windows && !onlyRootMayChange(_held.back().folder.get(), met.info, false))
        _wayRootsOnly = false;
    if (name.windows)
    {
        ++_windowsTaken;
        _windows += "\\" + met.name;
    }
    return 0;
}

int FolderWalk::takeLink(MetEntry& met, const PendingName& name)
{
    const std::string host = joined(top(), met.name);
    // Below the drive's folder the path is Windows names: no link there is followed, so that
    // what is made below cannot be made elsewhere.
    if (name.windows)
        return refuse(ELOOP, std::strerror(ELOOP), host);
    if (belongsToAnother(met.info, _user))
    {
        _refusal.others = true;
        _refusal.onTheWay = true;
        return refuse(EPERM, "a link on its way belongs to another user", host);
    }
    if (met.info.st_uid != 0)
        _wayRootsOnly = false;
    std::vector<char> target(PATH_MAX);
    const ssize_t size = ::readlinkat(met.handle.get(), "", target.data(), target.size());
    if (++_links > kMostLinks || size <= 0 || static_cast<std::size_t>(size) >= target.size())
    {
        _refusal.others = true;
        _refusal.onTheWay = true;
        return refuse(ELOOP, "a link on its way cannot be followed", host);
    }
    if (target.front() == '/')
        _held.resize(1);
    const std::vector<std::string> names =
        platform::hostPathComponents(std::string(target.data(), static_cast<std::size_t>(size)));
    for (auto next = names.rbegin(); next != names.rend(); ++next)
        _pending.push_back(PendingName{*next, false, true, false});
    return 0;
}

int FolderWalk::meetMissing(const PendingName& name)
{
    // A link's target must be there: nothing is made where a link leads.
    if (name.ofLink)
        return refuse(ENOENT, std::strerror(ENOENT), joined(top(), name.text));
    if (_missing == MissingFolders::Refuse)
        return refuse(ENOENT, "it is not there", joined(top(), name.text));
    if (!_tailJudged)
    {
        if (const int error = judgeMissingTail(name))
            return error;
        _tailJudged = true;
    }
    if (_missing == MissingFolders::Make)
        return makeFolder(name);
    // Judged where they would be made; nothing is made.
    _missingTail = true;
    _missingHost = joined(top(), name.text);
    _windows += name.windows ? "\\" + name.text : std::string();
    for (auto next = _pending.rbegin(); next != _pending.rend(); ++next)
    {
        if (next->text == ".")
            continue;
        _missingHost = joined(_missingHost, next->text);
        if (next->windows)
            _windows += "\\" + next->text;
    }
    _pending.clear();
    return 0;
}

// Root's rule of where a folder may be made for the user, and whether the user could work in
// it once made, judged where the first missing folder would be made; and whether the host takes
// the names. Nothing is made before this passes.
int FolderWalk::judgeMissingTail(const PendingName& first)
{
    const int parent = _held.back().folder.get();
    const long limit = ::fpathconf(parent, _PC_NAME_MAX);
    const std::size_t nameLimit = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
    std::size_t hostSize = joined(top(), first.text).size();
    bool fits = first.text.size() <= nameLimit;
    for (const PendingName& next : _pending)
    {
        // The kernel would not climb out of a folder that is not there.
        if (next.text == "..")
            return refuse(ENOENT, std::strerror(ENOENT), joined(top(), first.text));
        hostSize += 1 + next.text.size();
        fits = fits && next.text.size() <= nameLimit;
    }
    // PATH_MAX counts the terminating NUL.
    if (!fits || hostSize >= PATH_MAX)
        return refuse(ENAMETOOLONG, std::strerror(ENAMETOOLONG), top());
    if (!_judgeUse)
        return 0;
    bool madeForUser = false;
    if (!first.windows)
    {
        // The drive's folder is made as a machine folder, and the first one in it as a game's.
        if (forUser() && !_windowsNames.empty() && isMachineFolderName(_windowsNames.front()))
            return refuse(EACCES, "a machine folder", top());
        madeForUser = _owner.has_value();
    }
    else
    {
        // Root gives the user only what the user could have made.
        const bool userMayCreate = !forUser() || userMayCreateIn(parent, *_owner);
        if (!gameArea(first.text) && !userMayCreate)
            return refuse(EACCES, "the user may not create folders there", top());
        madeForUser = _owner && !userMayCreate;
    }
    return userMayUse(top(), madeForUser);
}

// Whether the user could work in the folder reached (once its missing folders are made): as
// the kernel decides for that user (its groups, ACLs, every folder on the way, a read-only
// mount). The way was judged: no one else can change what the path names.
int FolderWalk::userMayUse(const std::string& reached, bool madeForUser)
{
    int error = 0;
    if (!madeForUser)
        error = platform::accessAsUser(reached, W_OK | X_OK, _owner);
    else if ((error = platform::accessAsUser(reached, W_OK | X_OK, std::nullopt)) == 0)
        error = platform::accessAsUser(reached, X_OK, _owner);
    if (error == 0)
        return 0;
    _refusal.notWritable = true;
    return refuse(error, std::generic_category().message(error), reached);
}

// Where games go: a first folder in a drive's folder (not the host's "/", no machine folder's
// name) that, with every folder and link on its way from "/", only root may change. There
// root makes the folder for the user even where the user may not; a way the user (or anyone)
// may change a part of (owning it, or writing in it by group, mode or ACL) could aim the
// drive's folder at any folder of root's.
bool FolderWalk::gameArea(const std::string& first) const
{
    if (_windowsTaken != 0 || _driveHost == "/" || isMachineFolderName(first) || !_wayRootsOnly)
        return false;
    const int drive = _held.back().folder.get();
    struct stat info;
    return ::fstat(drive, &info) == 0 && onlyRootMayChange(drive, info, true);
}

// Whether root makes the folder itself where the user may not: only in a folder no one but root
// may write in (no one can put anything at the name root made), and then a machine folder (the
// drive's folder or one on its way, root's) or a game's first folder where games go.
bool FolderWalk::rootMayMake(const PendingName& name) const
{
    return platform::onlyRootWritesIn(_held.back().folder.get()) && (!name.windows || gameArea(name.text));
}

// A folder made, or found at the name meanwhile: walked to again and judged as found.
int FolderWalk::meetMade(const PendingName& name)
{
    _pending.push_back(name);
    _pending.back().mustExist = true;
    return 0;
}

// Makes the folder in the judged folder the walk holds, 0755. For a session user it is made as
// that user where the user may make it (the user's from its making; nothing is handed over);
// root makes it only where rootMayMake says, and then gives the user a game's first folder.
// What the user made, and one that someone else made meanwhile, is met and judged as found.
int FolderWalk::makeFolder(const PendingName& name)
{
    const int parent = _held.back().folder.get();
    const std::string host = joined(top(), name.text);
    if (_mayAct && !_mayAct())
        return refuse(ECANCELED, "the user it is made for may no longer act", host);
    if (forUser())
    {
        const int error = platform::makeFolderAsUser(parent, name.text, kFolderMode, _owner);
        if (error == 0 || error == EEXIST)
            return meetMade(name);
        if (error != EACCES)
            return refuse(error, std::strerror(error), host);
        if (!rootMayMake(name))
            return refuse(EACCES, "the user may not create folders there", top());
    }
    if (::mkdirat(parent, name.text.c_str(), kFolderMode) != 0)
        return errno == EEXIST ? meetMade(name) : refuse(errno, std::strerror(errno), host);
    MetEntry met;
    met.handle.reset(::openat(parent, name.text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (met.handle.get() < 0 || ::fstat(met.handle.get(), &met.info) != 0)
        return refuse(errno, std::strerror(errno), host);
    // No one else may write where root makes a folder, and where the walk makes its own (no
    // session user), a sticky folder lets others put theirs only where the walk's is not.
    if (!S_ISDIR(met.info.st_mode) || met.info.st_uid != ::geteuid())
        return refuse(EPERM, "it was changed while it was made", host);
    platform::Descriptor folder(openMetFolder(met));
    if (folder.get() < 0 || ::fchmod(folder.get(), kFolderMode) != 0)
        return refuse(errno, std::strerror(errno), host);
    if (name.windows && forUser() && ::fchown(folder.get(), _owner->uid, _owner->gid) != 0)
        return refuse(errno, std::strerror(errno), host);
    met.name = name.text;
    return takeFolder(met, name);
}

HeldFolder FolderWalk::run(Poco::Logger& logger)
{
    if (_missing == MissingFolders::Make && _judgeUse && !_owner && ::geteuid() == 0)
        LOG_WARNING(logger, "No active session user: folder '" << _path << "' is created for the service's user");
    int error = start();
    while (error == 0 && !_pending.empty())
        error = step();
    if (error == 0 && !_missingTail && _judgeUse)
        error = userMayUse(top(), false);
    if (error == 0 && !_missingTail && top().size() >= PATH_MAX)
        error = refuse(ENAMETOOLONG, std::strerror(ENAMETOOLONG), top());
    HeldFolder result;
    result._user = _user;
    if (error != 0)
    {
        log(logger);
        result._error = error;
        result._reason = _refusal.reason + (_refusal.at.empty() ? std::string() : " ('" + _refusal.at + "')");
        return result;
    }
    result._held = true;
    result._windowsPath = _windows == _drive ? _windows + "\\" : _windows;
    result._hostPath = _missingTail ? _missingHost : top();
    if (!_missingTail && _held.size() > 1)
    {
        // Each folder the walk holds was found in the one before it.
        result._parent = std::move(_held[_held.size() - 2].folder);
        result._nameInParent = top().substr(top().rfind('/') + 1);
    }
    if (!_missingTail)
        result._folder = std::move(_held.back().folder);
    return result;
}

void FolderWalk::log(Poco::Logger& logger) const
{
    if (_refusal.others)
    {
        LOG_ERROR(logger, "The folder '" << _path << "' may be written by users other than "
                                         << (_owner ? "the session user " : "the service's user ") << _user.name
                                         << " and root: "
                                         << (_refusal.onTheWay ? "on its way, '" + _refusal.at + "': " : std::string())
                                         << _refusal.reason);
    }
    else if (_refusal.notWritable)
    {
        LOG_ERROR(logger,
                  "The folder '" << _path << "' is not writable for "
                                 << (_owner ? "the session user " + _owner->name : std::string("the service's user"))
                                 << ", Details: " << _refusal.reason);
    }
    else if (_refusal.error == EACCES && _owner)
    {
        LOG_ERROR(logger, "Failed to create folder '" << _path << "', Details: the session user " << _owner->name
                                                      << " may not create folders in '" << _refusal.at << "'");
    }
    else
    {
        LOG_ERROR(logger, "Failed to create folder '" << _path << "', Details: " << _refusal.reason
                                                      << (_refusal.at.empty() ? "" : " (at '" + _refusal.at + "')"));
    }
}

std::optional<FolderWalk::FileBelow> FolderWalk::fileBelow(const HeldFolder& held, const std::string& relative,
                                                           bool program, std::string& why)
{
    const auto refused = [&](const std::string& reason) {
        why = reason;
        return std::nullopt;
    };
    std::vector<std::string> names;
    if (!held.held() || !held.exists())
        return refused("its folder is not held");
    if (!windowsAllowsFolderPath(relative) || !windowsNames(relative, 0, false, names) || names.empty())
        return refused(std::string("it is no ") + (program ? "program" : "file") + " path below its folder");
    FileBelow reached{platform::Descriptor(::dup(held.descriptor())), held.hostPath(), held.hostPath(),
                      held.windowsPath()};
    for (std::size_t index = 0; index < names.size(); ++index)
    {
        const bool last = index + 1 == names.size();
        MetEntry met;
        int error = findEntry(reached.file.get(), names[index], true, met);
        if (program && last && error == ENOENT && endsWithExe(names[index]))
            error = findEntry(reached.file.get(), names[index].substr(0, names[index].size() - 4), true, met);
        const std::string at = joined(reached.host, error == 0 ? met.name : names[index]);
        if (error == EILSEQ)
            return refused("'" + names[index] + "' names more than one entry of '" + reached.host + "' by case");
        if (error != 0)
            return refused(std::generic_category().message(error) + " ('" + at + "')");
        if (program && S_ISLNK(met.info.st_mode))
            return refused("'" + at + "' is a link");
        if (last ? !S_ISREG(met.info.st_mode) : !S_ISDIR(met.info.st_mode))
            return refused("'" + at + "' is no " + (last ? (program ? "file" : "regular file") : "folder"));
        platform::Descriptor opened(last ? ::openat(reached.file.get(), met.name.c_str(),
                                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                         : openMetFolder(met));
        struct stat info;
        if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0 || info.st_ino != met.info.st_ino
            || info.st_dev != met.info.st_dev || (last && !S_ISREG(info.st_mode)))
            return refused("'" + at + "' changed while it was walked");
        const char* reason = program ? othersReason(opened.get(), info, held._user, last) : nullptr;
        if (reason != nullptr)
            return refused("users other than " + held._user.name + " and root may change '" + at + "': " + reason);
        reached.file = std::move(opened);
        reached.folderHost = reached.host;
        reached.host = at;
        reached.spelling += (reached.spelling.back() == '\\' ? "" : "\\") + met.name;
    }
    return reached;
}

int HeldFolder::removeEmpty() const
{
    const int parent = _parent.get();
    struct stat held;
    struct stat found;
    if (parent < 0 || _nameInParent.empty() || _folder.get() < 0)
        return EBUSY;
    if (::fstat(_folder.get(), &held) != 0
        || ::fstatat(parent, _nameInParent.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (found.st_dev != held.st_dev || found.st_ino != held.st_ino)
        return EBUSY;
    return ::unlinkat(parent, _nameInParent.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

std::optional<JudgedProgram> HeldFolder::program(const std::string& relative, Poco::Logger& logger) const
{
    std::string why;
    const std::optional<FolderWalk::FileBelow> reached = FolderWalk::fileBelow(*this, relative, true, why);
    if (!reached)
    {
        LOG_ERROR(logger, "The program '" << _windowsPath << (_windowsPath.back() == '\\' ? "" : "\\") << relative
                                          << "' is not started: " << why);
        return std::nullopt;
    }
    return JudgedProgram(reached->host, reached->folderHost, reached->spelling);
}

platform::Descriptor HeldFolder::openFile(const std::string& relative, Poco::Logger& logger) const
{
    std::string why;
    std::optional<FolderWalk::FileBelow> reached = FolderWalk::fileBelow(*this, relative, false, why);
    if (!reached)
    {
        LOG_INFO(logger, "The file '" << relative << "' below '" << _windowsPath << "' is not read: " << why);
        return platform::Descriptor();
    }
    return std::move(reached->file);
}

bool windowsAllowsFolderPath(const std::string& path)
{
    const std::string::size_type names = path.size() > 1 && path[1] == ':' ? 2 : 0;
    std::string::size_type start = names;
    for (std::string::size_type i = names; i <= path.size(); ++i)
    {
        if (i == path.size() || path[i] == '\\' || path[i] == '/')
        {
            if (!windowsAllowsName(path.substr(start, i - start)))
                return false;
            start = i + 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || std::strchr("?|*<>\":", c) != nullptr)
            return false;
    }
    return true;
}

HeldFolder holdFolder(const std::string& path, MissingFolders missing, Poco::Logger& logger, FolderUse use,
                      const FolderUser& user)
{
    return FolderWalk(path, missing, use == FolderUse::Write, user).run(logger);
}

namespace {

// An absolute path as its folder's Windows path and the last name ("C:\X\app.exe": "C:\X\"
// and "app.exe"), a host path taken by the drive that holds it. false when it is none.
bool splitAbsolutePath(const std::string& path, std::string& folder, std::string& name)
{
    std::string windows = path;
    try
    {
        if (!path.empty() && path.front() == '/')
            windows = platform::windowsPath(path);
    }
    catch (const Poco::Exception&)
    {
        // No drive holds it: there is no walk to judge it by.
        return false;
    }
    std::size_t cut = windows.size();
    while (cut > 0 && !platform::isSeparator(windows[cut - 1]))
        --cut;
    if (cut < 3 || cut == windows.size())
        return false;
    folder = windows.substr(0, cut);
    name = windows.substr(cut);
    return true;
}

} // namespace

std::optional<JudgedProgram> holdProgram(const std::string& path, Poco::Logger& logger, const FolderUser& user)
{
    std::string windows;
    std::string name;
    if (!splitAbsolutePath(path, windows, name))
    {
        LOG_ERROR(logger, "The program '" << path << "' is not started: it is no absolute program path");
        return std::nullopt;
    }
    const HeldFolder folder = holdFolder(windows, MissingFolders::Refuse, logger, FolderUse::Run, user);
    if (!folder)
    {
        LOG_ERROR(logger, "The program '" << path << "' is not started: " << folder.reason());
        return std::nullopt;
    }
    return folder.program(name, logger);
}

platform::Descriptor openHeldFile(const std::string& path, Poco::Logger& logger, const FolderUser& user)
{
    std::string windows;
    std::string name;
    if (!splitAbsolutePath(path, windows, name))
    {
        LOG_INFO(logger, "The file '" << path << "' is not read: it is no absolute file path");
        return platform::Descriptor();
    }
    const HeldFolder folder = holdFolder(windows, MissingFolders::Refuse, logger, FolderUse::Run, user);
    if (!folder)
    {
        LOG_INFO(logger, "The file '" << path << "' is not read: " << folder.reason());
        return platform::Descriptor();
    }
    return folder.openFile(name, logger);
}

HeldFolder refusedFolder(const std::string& path, int error, const std::string& reason)
{
    HeldFolder refused;
    refused._windowsPath = path;
    refused._error = error;
    refused._reason = reason;
    return refused;
}

} // namespace Utilities
