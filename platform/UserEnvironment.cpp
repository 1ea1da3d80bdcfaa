/*
 * Builds a program's environment in layers: a filtered copy of this process's variables, then the
 * account's values, then whatever the runtime folder and the login session provide. The layers go
 * into one map, so a later value replaces an earlier one and the result comes out sorted with each
 * name once. Socket, folder and file checks look at the disk at the time of the call. The
 * process's environment must not change meanwhile.
 */
#include "platform/UserEnvironment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>

extern char** environ;

namespace platform {
namespace {

const char* const kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

bool startsWith(const std::string& text, const char* prefix)
{
    // compare() cuts the range to the text's length, so a text shorter than the prefix simply
    // differs: "LC" does not start with "LC_".
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Variables of the caller that describe the machine rather than the caller.
bool passesThrough(const std::string& name)
{
    if (name == "LANG" || name == "LANGUAGE" || name == "TZ" || startsWith(name, "LC_"))
        return true;
    return startsWith(name, "ZELVO_") && name != "ZELVO_TEMP";
}

bool isFolderOwnedBy(const std::string& path, unsigned uid)
{
    struct stat info
    {};
    // lstat does not follow a symbolic link, so a link to a folder does not count as one, even if
    // its target belongs to the user.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid;
}

bool isRegularFile(const std::string& path)
{
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isSocket(const std::string& path)
{
    struct stat info
    {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string callerVariable(const char* name)
{
    // An unset variable and an empty one both come back as "", which callers treat as absent.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

std::vector<std::string> userEnvironment(const SessionUser& user, const std::optional<LoginSession>& session)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string text = *entry;
        // The split is at the first equals sign, so "ZELVO_X=a=b" gives the value "a=b"; an entry
        // without one is dropped.
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos && passesThrough(text.substr(0, equals)))
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    variables["HOME"] = user.home;
    variables["USER"] = user.name;
    variables["LOGNAME"] = user.name;
    variables["PATH"] = kUserPath;

    // The bus, the X cookie and the wayland-0 socket are looked for only when this holds, so a
    // folder of another owner contributes nothing.
    const bool hasRuntimeDir = !user.runtimeDir.empty() && isFolderOwnedBy(user.runtimeDir, user.uid);
    if (hasRuntimeDir)
    {
        variables["XDG_RUNTIME_DIR"] = user.runtimeDir;
        if (isSocket(user.runtimeDir + "/bus"))
            variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + user.runtimeDir + "/bus";
        // gdm keeps the session's X cookie there; without it the user's programs cannot open the display.
        if (isRegularFile(user.runtimeDir + "/gdm/Xauthority"))
            variables["XAUTHORITY"] = user.runtimeDir + "/gdm/Xauthority";
    }
    std::string display = session ? session->display : "";
    // A session without a display is treated like no session: the caller's display is used.
    if (display.empty())
        display = callerVariable("DISPLAY");
    if (!display.empty())
        variables["DISPLAY"] = display;
    std::string wayland = callerVariable("WAYLAND_DISPLAY");
    if (wayland.empty() && hasRuntimeDir && isSocket(user.runtimeDir + "/wayland-0"))
        wayland = "wayland-0";
    if (!wayland.empty())
        variables["WAYLAND_DISPLAY"] = wayland;
    if (session && !session->type.empty())
        variables["XDG_SESSION_TYPE"] = session->type;

    std::vector<std::string> entries;
    entries.reserve(variables.size());
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

} // namespace platform
