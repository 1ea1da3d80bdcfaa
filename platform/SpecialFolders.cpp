#include "platform/SpecialFolders.h"

#include "platform/Folders.h"
#include "platform/LastError.h"
#include "platform/MachineRoot.h"
#include "platform/Paths.h"
#include "platform/SessionUser.h"

#include <Poco/Exception.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

// Where each folder lives. A user folder is relative to the user's profile: their home for
// a normal user (Linux places), the fixed Windows profile on C: for root (the service).
// A machine folder is a Windows path on C:, or a host path under the machine root where
// Linux has an equal (freedesktop menus and autostart).
enum class Scope
{
    User,
    Machine,
    MachineHost,
    SessionDesktop
};

struct FolderPlace
{
    int csidl;
    Scope scope;
    const char* place;     // user: below a normal user's home; machine: the path
    const char* rootPlace; // user: below root's profile
    bool isPrivate;        // kept private even when it exists (AppData, Temp)
};

const FolderPlace folderPlaces[] = {
    {CSIDL_DESKTOP, Scope::User, "Desktop", "Desktop", false},
    {CSIDL_DESKTOPDIRECTORY, Scope::User, "Desktop", "Desktop", false},
    {CSIDL_PERSONAL, Scope::User, "Documents", "Documents", false},
    {CSIDL_MYPICTURES, Scope::User, "Pictures", "Pictures", false},
    {CSIDL_PROFILE, Scope::User, "", "", false},
    {CSIDL_STARTMENU, Scope::User, ".local/share/applications", "AppData/Roaming/Microsoft/Windows/Start Menu", false},
    {CSIDL_PROGRAMS, Scope::User, ".local/share/applications/Programs",
     "AppData/Roaming/Microsoft/Windows/Start Menu/Programs", false},
    {CSIDL_STARTUP, Scope::User, ".config/autostart", "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup",
     false},
    {CSIDL_APPDATA, Scope::User, ".local/share/zelvo/AppData/Roaming", "AppData/Roaming", true},
    {CSIDL_LOCAL_APPDATA, Scope::User, ".local/share/zelvo/AppData/Local", "AppData/Local", true},
    {CSIDL_COMMON_DESKTOPDIRECTORY, Scope::SessionDesktop, nullptr, nullptr, false},
    {CSIDL_COMMON_STARTMENU, Scope::MachineHost, "usr/local/share/applications", nullptr, false},
    {CSIDL_COMMON_PROGRAMS, Scope::MachineHost, "usr/local/share/applications/Programs", nullptr, false},
    {CSIDL_COMMON_STARTUP, Scope::MachineHost, "etc/xdg/autostart", nullptr, false},
    {CSIDL_COMMON_APPDATA, Scope::Machine, "C:\\ProgramData", nullptr, false},
    {CSIDL_COMMON_DOCUMENTS, Scope::Machine, "C:\\Users\\Public\\Documents", nullptr, false},
    {CSIDL_WINDOWS, Scope::Machine, "C:\\Windows", nullptr, false},
    {CSIDL_SYSTEM, Scope::Machine, "C:\\Windows\\System32", nullptr, false},
    {CSIDL_SYSTEMX86, Scope::Machine, "C:\\Windows\\SysWOW64", nullptr, false},
    {CSIDL_PROGRAM_FILES, Scope::Machine, "C:\\Program Files", nullptr, false},
    {CSIDL_PROGRAM_FILESX86, Scope::Machine, "C:\\Program Files (x86)", nullptr, false},
    {CSIDL_PROGRAM_FILES_COMMON, Scope::Machine, "C:\\Program Files\\Common Files", nullptr, false},
};

const char* const rootProfileParent = "C:\\Windows\\System32\\config";
const char* const rootProfileName = "systemprofile";
const char* const serviceTemp = "C:\\Windows\\Temp";

constexpr long hresultFromWin32(std::uint32_t code)
{
    return code == 0 ? 0 : static_cast<long>(0x80070000u | (code & 0xFFFFu));
}

// A failure as Windows reports it: the last error and the HRESULT of the folder query.
long failure(int err)
{
    const std::uint32_t code = windowsErrorFromErrno(err);
    setLastError(code);
    return (code & ERROR_FROM_ERRNO_FLAG) != 0 ? E_FAIL_RESULT : hresultFromWin32(code);
}

long gidOf(unsigned uid)
{
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* result = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return static_cast<long>(::getegid());
    return static_cast<long>(result->pw_gid);
}

std::string joinHost(const std::string& base, const std::vector<std::string>& parts)
{
    std::string path = base;
    for (auto& part : parts)
        path += (path == "/" ? "" : "/") + part;
    return path;
}

// A folder below a user's profile, created with the user as its owner.
int userFolder(unsigned uid, const std::string& home, const std::string& rootRelative, const std::string& homeRelative,
               bool isPrivate, std::string& host)
{
    // Every folder made for a user is theirs alone; AppData and Temp are also kept so.
    const unsigned mode = 0700;
    const bool asRoot = ::geteuid() == 0;
    if (uid == 0)
    {
        // Root's profile (the service's) is the Windows system profile, private to root.
        const std::string parent = hostPath(rootProfileParent);
        if (int err = makeMachineFolders(parent, 0755))
            return err;
        if (int err = makeFoldersBelow(parent, {rootProfileName}, 0700))
            return err;
        const std::string profile = joinHost(parent, {rootProfileName});
        const auto parts = hostPathComponents(rootRelative);
        host = joinHost(profile, parts);
        return makeFoldersBelow(profile, parts, mode, asRoot ? 0 : -1, asRoot ? 0 : -1, isPrivate);
    }
    if (home.empty())
        return ENOENT;
    const auto parts = hostPathComponents(homeRelative);
    host = joinHost(home, parts);
    const bool chown = asRoot && uid != ::geteuid();
    return makeFoldersBelow(home, parts, mode, chown ? static_cast<long>(uid) : -1, chown ? gidOf(uid) : -1, isPrivate);
}

long machineFolder(const std::string& host, std::string& out)
{
    if (int err = makeMachineFolders(host, 0755))
        return failure(err);
    out = windowsPath(host);
    return S_OK_RESULT;
}

const char* const publicDesktop = "C:\\Users\\Public\\Desktop";

long desktopOf(std::optional<unsigned> uid, std::string& out)
{
    if (!uid)
        return machineFolder(hostPath(publicDesktop), out);
    std::string host;
    if (int err = userFolder(*uid, userHome(*uid), "Desktop", "Desktop", false, host))
        return failure(err);
    out = windowsPath(host);
    return S_OK_RESULT;
}

// The desktop of whoever is at the seat: for getFolderPath's callers, which act for that user.
long sessionDesktop(std::string& out)
{
    unsigned sessionUid = 0;
    return activeSessionUser(sessionUid) ? desktopOf(sessionUid, out) : desktopOf(std::nullopt, out);
}

long folderPath(int csidl, unsigned uid, std::string& out)
{
    const int id = csidl & 0xFF; // CSIDL_FLAG_* bits ask nothing more of us
    for (const auto& place : folderPlaces)
    {
        if (place.csidl != id)
            continue;
        try
        {
            switch (place.scope)
            {
            case Scope::Machine:
                return machineFolder(hostPath(place.place), out);
            case Scope::MachineHost:
                return machineFolder(underMachineRoot(place.place), out);
            case Scope::SessionDesktop:
                return sessionDesktop(out);
            case Scope::User:
                break;
            }
            std::string host;
            if (int err =
                    userFolder(uid, uid == 0 ? "" : userHome(uid), place.rootPlace, place.place, place.isPrivate, host))
                return failure(err);
            out = windowsPath(host);
            return S_OK_RESULT;
        }
        catch (const Poco::Exception&)
        {
            return failure(EINVAL);
        }
    }
    setLastError(ERROR_INVALID_PARAMETER);
    return E_INVALIDARG_RESULT;
}

std::string tempFailure(int err)
{
    setLastErrorFromErrno(err);
    return "";
}

} // namespace

long getFolderPath(int csidl, std::string& windowsPathOut)
{
    return folderPath(csidl, ::geteuid(), windowsPathOut);
}

long getDesktopPathOf(std::optional<unsigned> uid, std::string& windowsPathOut)
{
    try
    {
        return desktopOf(uid, windowsPathOut);
    }
    catch (const Poco::Exception&)
    {
        return failure(EINVAL);
    }
}

std::string getTempPath()
{
    try
    {
        if (const char* setting = std::getenv("ZELVO_TEMP"); setting && *setting)
        {
            // A Windows path is kept exactly as given; a host path gets its Windows form.
            const std::string given = setting;
            if (const int err = makeMachineFolders(hostPath(given), 0700))
                return tempFailure(err);
            return isWindowsPath(given) ? given : windowsPath(given);
        }
        std::string host;
        if (::geteuid() == 0)
        {
            const std::string windows = hostPath("C:\\Windows");
            if (const int err = makeMachineFolders(windows, 0755))
                return tempFailure(err);
            if (const int err = makeFoldersBelow(windows, {"Temp"}, 0700, -1, -1, true))
                return tempFailure(err);
            host = hostPath(serviceTemp);
        }
        else if (const int err = userFolder(::geteuid(), userHome(::geteuid()), "",
                                            ".local/share/zelvo/AppData/Local/Temp", true, host))
            return tempFailure(err);
        return windowsPath(host) + "\\";
    }
    catch (const Poco::Exception&)
    {
        setLastError(ERROR_INVALID_NAME);
        return "";
    }
}

} // namespace platform
