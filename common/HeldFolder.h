// A game folder judged by one walk from the host's "/", and held as judged.
//
// The walk opens each folder relative to the one before without following links
// (O_NOFOLLOW), and judges each on the descriptor it opened: it passes only when no account
// other than the walk's user (the one its caller names, FolderUser) and root can change
// anything on the way. Each folder is root's
// or the user's and lets no one else write: not by its mode bits, not by its access ACL (g+w
// or a named entry only for the user, root, or a group that holds only them, primary groups
// counted), not by its default ACL (which what is made below would inherit, sticky or not).
// A folder on the way that others may write in must be sticky: there each entry is its owner's,
// and every entry the walk takes (folder, link, file) must be root's or the user's. The game
// folder itself lets no one else write at all, sticky or not. Above the drive's folder (host
// names, exact), a link is read where it lies and judged as a link (its owner must be root or
// the user; the folder it lies in was judged), then its target is walked the same way (from
// "/" when absolute, ".." within the folders walked, at most 40 links); a target must be there.
// Below the drive's folder the names are Windows names: an exact match wins, else the one entry
// that matches by case; several matches by case, none exact, refuse; no link is followed there
// (ELOOP), so that what is made below cannot be made elsewhere.
//
// holdFolder also judges the folder for the user's use: where missing folders would be made,
// root's rule (only where the user could have made them, or where games go: a drive's root,
// except the machine folders' names and a drive that maps "/", and only where the drive's folder
// and every folder and link on the way to it are root's: a way the user owns a part of could aim
// it at any folder of root's), and, as the kernel decides for the user, that the user may write
// in the folder (or where it will be made).
//
// Nothing passes by default: a folder missing where one must be, a link or a file where a
// folder must be, any error, an ambiguous name, a passwd or group database that cannot be
// read to its end, all refuse. Folders the walk makes are made relative to their judged
// parent (mkdirat, 0755): for a user, as that user (platform::makeFolderAsUser) where
// the user may make them, so they are the user's from their making and nothing of root's is
// handed over; root makes one itself only where no one but root may write in the parent (the
// drive's folder and its parents, root's machine folders, and a game's first folder where games
// go, which it then gives the user). A folder made is then opened without following links and
// judged as found ones are; one that someone else made or put at the name meanwhile is judged
// as found.
//
// The result is a value that a road carries to the steps after it: what it holds is what was
// judged, and no step derives the path from the Windows text again.
// Free functions and a movable value; any thread.
#pragma once

#include "platform/Folders.h"
#include "platform/Session.h"

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Poco {
class Logger;
}

namespace Utilities {

// What the walk does where folders of the path are not there.
enum class MissingFolders
{
    Refuse, // every folder must be there (play of an installed game, a dependency's installer)
    Judge,  // missing folders at the end are judged where they would be made; nothing is made
    Make,   // missing folders are made for the walk's user, each judged once made
};

// Whom a walk is for, named by its caller: the user whose folders it makes and judges (none: the
// process's own user, root alone in a root process; a process that is not root always walks for
// itself), and, for the user an act is for, whether that user may still act, asked right before
// each folder the walk makes (none: always). A folder is made for a user only while that user
// may act; else the walk refuses (ECANCELED) and makes nothing more.
struct FolderUser
{
    std::optional<platform::SessionUser> account;
    std::function<bool()> mayAct;
};

// The walk's user of a caller that acts for whoever is at the seat (tests, tools): the active
// session's user when the process is root. Read where it is called: the rules check refuses it
// in code that ships, whose every walk names the user of the act it serves.
inline FolderUser seatFolderUser()
{
    return FolderUser{::geteuid() == 0 ? platform::activeSessionUser() : std::nullopt, {}};
}

// What the walk's user does with the folder. A game's folder is the user's to write in; a
// machine program's folder (C:\Program Files\X) only to run from: there the user need not
// write, and nothing but root's rule of who else may change it is judged.
enum class FolderUse
{
    Write,
    Run,
};

// A program file a walk judged, down to the file: the only thing a program is started from.
// Made only by the walk (HeldFolder::program, holdProgram).
class JudgedProgram
{
public:
    // The file's host path, every name as found: what starts.
    const std::string& hostPath() const { return _hostPath; }
    // The host path of the folder that holds it, where it starts.
    const std::string& folderHostPath() const { return _folderHostPath; }
    // Its Windows path as the host spells it, for logs and command lines.
    const std::string& windowsPath() const { return _windowsPath; }

private:
    friend class HeldFolder;
    JudgedProgram(std::string hostPath, std::string folderHostPath, std::string windowsPath)
        : _hostPath(std::move(hostPath))
        , _folderHostPath(std::move(folderHostPath))
        , _windowsPath(std::move(windowsPath))
    {
    }

    std::string _hostPath;
    std::string _folderHostPath;
    std::string _windowsPath;
};

class FolderWalk;

class HeldFolder
{
public:
    HeldFolder() = default;
    HeldFolder(HeldFolder&&) noexcept = default;
    HeldFolder& operator=(HeldFolder&&) noexcept = default;

    // Whether the walk passed.
    bool held() const { return _held; }
    explicit operator bool() const { return _held; }

    // The path as the host spells it: the drive, then each existing name as found, names still
    // to be made as written ("C:\Shared\Games\Beta"). The form to store back and to hand to
    // the updater, the launcher and the update module.
    const std::string& windowsPath() const { return _windowsPath; }

    // The host path of the folder as walked, every name as found. With the walk passed, no one
    // but root and the walk's user can change what it names: a later look-up by this path
    // meets what was judged.
    const std::string& hostPath() const { return _hostPath; }

    // The user the folder was judged for: what below it must be that user's.
    const platform::SessionUser& user() const { return _user; }

    // Whether the folder is there (always, once held, for Refuse and Make).
    bool exists() const { return _folder.get() >= 0; }

    // The held folder's descriptor (O_DIRECTORY, opened without following links); -1 when the
    // folder is not there (Judge).
    int descriptor() const { return _folder.get(); }

    // The folder the held one was found in, as the walk held it (the held folder's name there,
    // as found, is kept to remove that entry only while it still is the held folder). -1 when
    // the folder is not there, or is "/".
    int parentDescriptor() const { return _parent.get(); }

    // Removes the held folder, emptied, from its parent, only while the entry at its name still
    // is the held folder (the user may have put another folder or a link there since the walk):
    // 0, EBUSY when it no longer is (or no parent was kept), else rmdir's errno.
    int removeEmpty() const;

    // Why the walk refused, for the log ("" when held), and the errno-like code (EPERM: others
    // may change it; ENOENT: missing; ELOOP: a link that may not be followed; ENOTDIR: a
    // file; EINVAL: no host form; EACCES: the user may not have it; EILSEQ: ambiguous name).
    const std::string& reason() const { return _reason; }
    int error() const { return _error; }

    // Walks on from the held folder to a file below it ("zgame\game.exe", Windows names
    // matched as above; a name ending in ".exe" that is not there is taken without it, as
    // platform::programHostPath does), judging every folder on the way and the file itself (a
    // regular file, root's or the user's, not writable by others). The judged file, or nullopt
    // (logged, with why) when the walk refuses.
    std::optional<JudgedProgram> program(const std::string& relative, Poco::Logger& logger) const;

    // Walks on from the held folder to a file below it for reading (a dependency check's file),
    // names matched as above, no link followed on the way or at the end. The file is opened
    // O_RDONLY | O_NONBLOCK | O_NOFOLLOW and taken only when fstat says it is a regular file:
    // a FIFO, device, socket or link is as a file that is not there. An empty descriptor
    // (logged at information priority, with why) when there is none.
    platform::Descriptor openFile(const std::string& relative, Poco::Logger& logger) const;

private:
    friend class FolderWalk;
    friend HeldFolder refusedFolder(const std::string& path, int error, const std::string& reason);

    bool _held = false;
    // Who the folder was judged for; program() judges the file for the same user.
    platform::SessionUser _user{};
    std::string _windowsPath;
    std::string _hostPath;
    platform::Descriptor _folder;
    platform::Descriptor _parent;
    std::string _nameInParent;
    std::string _reason;
    int _error = 0;
};

// Whether Windows could have the folders of the path ("D:\Games\Foo"): no name below the drive
// holds a control character or one of ?|*<>":, ends in a blank or a dot, or is a device's
// (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, COM and LPT with a superscript 1 to 3; in
// any case, with any extension: "nul.txt"), which Windows refuses as file names. "." and ".."
// are steps of the path, not names. The walk refuses what this refuses (EINVAL).
bool windowsAllowsFolderPath(const std::string& path);

// Walks the Windows path ("C:\Shared\Games\Beta") from "/" for the user the caller names
// (FolderUser), by the rule above.
// A refusal is logged at error priority with the folder and why; the result then holds
// nothing but the reason.
// FolderUse::Run judges only who else may change the folder: not where root may make one for
// the user, nor whether the user may write in it.
HeldFolder holdFolder(const std::string& path, MissingFolders missing, Poco::Logger& logger,
                      FolderUse use = FolderUse::Write, const FolderUser& user = seatFolderUser());

// A program at an absolute path ("C:\Program Files\X\app.exe", or a host path, taken by the
// drive that holds it; none: refused): its folder walked for the user (MissingFolders::Refuse,
// FolderUse::Run), then the file, as HeldFolder::program does.
std::optional<JudgedProgram> holdProgram(const std::string& path, Poco::Logger& logger,
                                         const FolderUser& user = seatFolderUser());

// A file at an absolute path, for reading (a dependency check's file outside game folders; a
// host path is taken by the drive that holds it): its folder walked for the user
// (MissingFolders::Refuse, FolderUse::Run), so that nothing on its way is another account's to
// change, then the file opened from the held folder as HeldFolder::openFile does. An empty
// descriptor (logged, with why) when the walk refuses or there is no such file.
platform::Descriptor openHeldFile(const std::string& path, Poco::Logger& logger,
                                  const FolderUser& user = seatFolderUser());

// A result that holds nothing, for a refusal made before any walk (another game's folder).
HeldFolder refusedFolder(const std::string& path, int error, const std::string& reason);

} // namespace Utilities
