/*
 * Turns Windows paths into host paths and host paths back into Windows form. A path is parsed into
 * a drive and components, the drive's folder is looked up in a table built anew for the lookup,
 * and the components are then walked one at a time against the file system. hostPath keeps one
 * result per component, hostPathsByCase carries a set of candidates through a similar walk, and
 * windowsPath works the other way on the text of the path. The drive overrides are the state
 * shared between calls, guarded by one mutex. Results depend on what is on disk and in the
 * environment at the moment of the call.
 */
#include "platform/Paths.h"

#include "platform/Folders.h"
#include "platform/MachineRoot.h"

#include <Poco/Exception.h>
#include <Poco/UTF8String.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Guards the map behind driveOverrides(), which hands out a bare reference: take the lock before
// calling it and hold it as long as the reference is used.
std::mutex driveMutex;
// "" marks a drive removed. Never destroyed: a library's exit handler registered before it was
// made (the update module's) runs after the statics made later have gone, and its runs still
// reach paths.
std::map<char, std::string>& driveOverrides()
{
    static std::map<char, std::string>& overrides = *new std::map<char, std::string>;
    return overrides;
}

char driveKey(char letter)
{
    // The cast matters because toupper is undefined for negative char values, which bytes above
    // 0x7F may be.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    // Checked on the converted value, so 'd' passes as 'D' while '1', or a letter that a locale
    // adds beyond A to Z, throws.
    if (upper < 'A' || upper > 'Z')
        throw Poco::InvalidArgumentException("not a drive letter", std::string(1, letter));
    return upper;
}

std::string withoutTrailingSlash(std::string folder)
{
    // Stopping at one character keeps "/" itself: "/srv/e//" becomes "/srv/e", and "//" becomes
    // "/".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Drives from ZELVO_DRIVES ("D=/mnt/games;E=/srv/e"); entries that are no absolute folder
// are ignored.
std::map<char, std::string> environmentDrives()
{
    std::map<char, std::string> drives;
    // An empty value such as "F=" is skipped here and does not unmap the drive; only an override
    // can do that.
    for (const auto& entry : driveSettingEntries("ZELVO_DRIVES"))
        if (!entry.second.empty() && entry.second.front() == '/')
            drives[entry.first] = withoutTrailingSlash(entry.second);
    return drives;
}

// Layers the table so that later sources win: the defaults, then the environment, then the
// overrides. It is returned by value, so callers can walk it without holding the lock.
std::map<char, std::string> driveTable()
{
    std::map<char, std::string> drives;
    drives['C'] = underMachineRoot("var/lib/zelvo/drive_c");
    drives['Z'] = "/";
    for (auto& entry : environmentDrives())
        drives[entry.first] = entry.second;
    std::lock_guard<std::mutex> lock(driveMutex);
    for (auto& entry : driveOverrides())
    {
        // Erasing also takes away a default or an environment entry: after setDrive('Z', "") there
        // is no Z: at all.
        if (entry.second.empty())
            drives.erase(entry.first);
        else
            drives[entry.first] = entry.second;
    }
    return drives;
}

// Collects the names between separators, starting at index from. Runs of separators and a trailing
// one yield no empty names, so an empty result means the root or the drive's folder itself.
std::vector<std::string> splitComponents(const std::string& text, std::size_t from)
{
    std::vector<std::string> parts;
    std::string current;
    for (std::size_t i = from; i < text.size(); ++i)
    {
        if (isSeparator(text[i]))
        {
            if (!current.empty())
                parts.push_back(current);
            current.clear();
        }
        else
            current += text[i];
    }
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

struct WindowsPath
{
    char drive;
    std::vector<std::string> parts; // "." dropped, ".." kept for the resolver
};

WindowsPath parseWindowsPath(const std::string& path)
{
    // Must come before any system call: c_str() would end at the NUL, and "C:\a", NUL, "b" would
    // be looked up as "C:\a".
    if (path.find('\0') != std::string::npos)
        throw Poco::PathSyntaxException("path holds a NUL character", path);
    // The next check would refuse these too, as their second character is no colon; testing here
    // first gives them their own message.
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]))
        throw Poco::PathSyntaxException("UNC and device paths are not supported", path);
    if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0])))
        throw Poco::PathSyntaxException("not an absolute Windows path", path);
    if (path.size() > 2 && !isSeparator(path[2]))
        throw Poco::PathSyntaxException("drive-relative paths are not supported", path);
    WindowsPath parsed{driveKey(path[0]), {}};
    // Index 2 skips the "C:" prefix. "C:" alone passes the checks above and ends up with no parts.
    for (auto& part : splitComponents(path, 2))
    {
        if (part != ".")
            parsed.parts.push_back(part);
    }
    return parsed;
}

std::string join(const std::string& folder, const std::string& name)
{
    // Without the special case a name on a drive mapped to "/" would come out as "//etc".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool nameExists(const std::string& path)
{
    // lstat does not follow links, so a dangling link counts as an existing name. Any failure, a
    // missing permission included, reads as not there.
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The entry of folder whose name equals name case-insensitively, or "" when there is none.
// Several that differ only in case name no one folder: which one the path meant cannot be told,
// and another account that may add entries there could make one to be taken instead.
std::string findIgnoringCase(const std::string& folder, const std::string& name, const std::string& path)
{
    // O_DIRECTORY makes this fail when the parent is a plain file. The caller then treats the name
    // as a new one and keeps it as written.
    const Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.get() < 0)
        return "";
    std::string found;
    // EILSEQ is the one result that throws; after any other, found is returned as it stands.
    if (findNameIgnoringCase(opened.get(), name, found) == EILSEQ)
        throw Poco::PathSyntaxException("'" + name + "' names more than one entry of '" + folder + "' by case", path);
    return found;
}

// A Windows path resolved on the host: the drive's folder and the host names below it, ".."
// resolved. Each level remembers whether it exists, so ".." can step back into a folder that
// does and go on resolving case-insensitively.
struct HostLevel
{
    std::string host;
    std::string name;
    bool exists;
};

// Walks the parts with a stack of levels whose bottom is the drive's folder. For "C:\New\..\GAMES"
// with a folder Games on disk, New is pushed as missing, ".." pops it, and GAMES is then looked up
// in the drive's folder and pushed as Games.
std::vector<HostLevel> resolveLevels(const std::string& path)
{
    const WindowsPath parsed = parseWindowsPath(path);
    const std::string root = driveFolder(parsed.drive);
    if (root.empty())
        throw Poco::PathSyntaxException("no such drive", path);
    std::vector<HostLevel> levels{{root, std::string(), nameExists(root)}};
    for (auto& part : parsed.parts)
    {
        if (part == "..")
        {
            // The bottom level is never popped, so back() stays valid and ".." at the drive's root
            // does nothing.
            if (levels.size() > 1)
                levels.pop_back();
            continue;
        }
        // This reference points into levels and may dangle once push_back grows the vector; the
        // new level's strings are built from it before that happens.
        const HostLevel& parent = levels.back();
        std::string name = part;
        bool exists = false;
        // Nothing can exist below a missing folder, so from there on names keep the case they were
        // written in, unless ".." leads back out.
        if (parent.exists)
        {
            // The exact name is tried first, so a sibling differing only in case causes no refusal
            // when the written spelling is there.
            exists = nameExists(join(parent.host, part));
            if (!exists)
            {
                const std::string found = findIgnoringCase(parent.host, part, path);
                if (!found.empty())
                {
                    name = found;
                    exists = true;
                }
            }
        }
        levels.push_back({join(parent.host, name), name, exists});
    }
    return levels;
}

// The entries of the host folder that are the Windows name: the name itself when it is there,
// else every entry equal to it by case.
std::vector<std::string> entriesNamed(const std::string& folder, const std::string& name)
{
    if (nameExists(join(folder, name)))
        return {name};
    std::vector<std::string> found;
    const Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.get() >= 0)
        entriesIgnoringCase(opened.get(), name, found);
    return found;
}

} // namespace

bool sameWindowsName(const std::string& left, const std::string& right)
{
    return Poco::UTF8::icompare(left, right) == 0;
}

// Widens a set of candidates component by component. With Same/Data and Same/data on disk,
// "C:\Same\DATA\x" goes from the drive's folder to Same, then to both folders, and ends as two
// paths ending in x.
std::vector<std::string> hostPathsByCase(const std::string& path, std::size_t most)
{
    const WindowsPath parsed = parseWindowsPath(path);
    const std::string root = driveFolder(parsed.drive);
    if (root.empty())
        throw Poco::PathSyntaxException("no such drive", path);
    // Each path so far, and whether it is there.
    std::vector<std::pair<std::string, bool>> paths{{root, nameExists(root)}};
    for (const std::string& part : parsed.parts)
    {
        std::vector<std::pair<std::string, bool>> next;
        for (const auto& [host, exists] : paths)
        {
            if (part == "..")
            {
                // Steps back by cutting the last name, unless host is already the drive's folder.
                // With the root "/", "/etc" is cut to an empty string, which the next statement
                // turns back into "/".
                const std::size_t cut = host.rfind('/');
                const std::string up =
                    host.size() > root.size() && cut != std::string::npos ? host.substr(0, cut) : host;
                next.emplace_back(up.empty() ? "/" : up, nameExists(up.empty() ? "/" : up));
                continue;
            }
            const std::vector<std::string> names = exists ? entriesNamed(host, part) : std::vector<std::string>();
            if (names.empty())
                next.emplace_back(join(host, part), false);
            for (const std::string& name : names)
                next.emplace_back(join(host, name), true);
        }
        // Checked after each component, so the set is bounded before the next one can multiply it;
        // exactly most paths still pass.
        if (next.size() > most)
            throw Poco::RangeException("the path names too many entries by case", path);
        paths = std::move(next);
    }
    std::vector<std::string> result;
    for (const auto& entry : paths)
        result.push_back(entry.first);
    return result;
}

// Judges the form only. "C:Games" and "//server/share" count as Windows paths although
// parseWindowsPath refuses them, so hostPath sends them there to be refused.
bool isWindowsPath(const std::string& path)
{
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]))
        return true;
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

std::string driveFolder(char letter)
{
    const auto drives = driveTable();
    const auto found = drives.find(driveKey(letter));
    return found == drives.end() ? "" : found->second;
}

void setDrive(char letter, const std::string& hostFolder)
{
    // Both arguments are checked before the table is touched, so a refused call leaves the mapping
    // as it was.
    const char key = driveKey(letter);
    if (!hostFolder.empty() && hostFolder.front() != '/')
        throw Poco::InvalidArgumentException("a drive's folder must be an absolute host path", hostFolder);
    std::lock_guard<std::mutex> lock(driveMutex);
    // The empty string is stored, not erased from the map; erasing would let the default or the
    // environment's mapping show again.
    driveOverrides()[key] = hostFolder.empty() ? "" : withoutTrailingSlash(hostFolder);
}

std::string hostPath(const std::string& path)
{
    // "//server/share" is a UNC path as Windows reads it, never taken as a host path.
    if (!path.empty() && path.front() == '/' && !isWindowsPath(path))
    {
        std::string result;
        for (auto& part : splitComponents(path, 0))
        {
            if (part != ".")
                result += "/" + part;
        }
        // Each name adds its own leading slash, so the result is empty only when there were no
        // names, as for "/" or "/./".
        return result.empty() ? "/" : result;
    }
    return resolveLevels(path).back().host;
}

std::string windowsPath(const std::string& path)
{
    if (isWindowsPath(path))
    {
        // Normalised as text alone: the drive need not be mapped, and names keep their written
        // case. "c:/Games/x/../y" becomes "C:\Games\y".
        const WindowsPath parsed = parseWindowsPath(path);
        std::vector<std::string> parts;
        for (auto& part : parsed.parts)
        {
            if (part != "..")
                parts.push_back(part);
            else if (!parts.empty())
                parts.pop_back();
        }
        std::string result = std::string(1, parsed.drive) + ":";
        for (auto& part : parts)
            result += "\\" + part;
        // A bare drive gets its backslash back, since "C:" alone means the current folder on that
        // drive to Windows.
        return parts.empty() ? result + "\\" : result;
    }
    if (path.empty() || path.front() != '/')
        throw Poco::PathSyntaxException("not an absolute host path", path);

    std::vector<std::string> parts;
    for (auto& part : splitComponents(path, 0))
    {
        if (part == "..")
        {
            if (!parts.empty())
                parts.pop_back();
        }
        else if (part != ".")
            parts.push_back(part);
    }

    char bestDrive = 0;
    std::size_t bestLength = 0;
    // Compares whole components, not characters, so "/r/drive_cx" is not under "/r/drive_c". For
    // "/r/d/b" with D: at "/r/d", D: matches two components and beats Z: at "/", which matches
    // none.
    for (auto& drive : driveTable())
    {
        const auto folder = splitComponents(drive.second, 0);
        // bestDrive is tested because a drive at "/" has length 0 and would otherwise lose to the
        // initial bestLength. On equal lengths the earlier letter stays, and the size test keeps
        // std::equal within parts.
        if (folder.size() > parts.size() || (bestDrive && folder.size() <= bestLength))
            continue;
        if (std::equal(folder.begin(), folder.end(), parts.begin()))
        {
            bestDrive = drive.first;
            bestLength = folder.size();
        }
    }
    if (!bestDrive)
        throw Poco::PathSyntaxException("no drive holds the path", path);
    std::string result = std::string(1, bestDrive) + ":";
    for (std::size_t i = bestLength; i < parts.size(); ++i)
        result += "\\" + parts[i];
    return bestLength == parts.size() ? result + "\\" : result;
}

std::vector<std::pair<char, std::string>> driveSettingEntries(const char* variable)
{
    std::vector<std::pair<char, std::string>> entries;
    const char* value = std::getenv(variable);
    if (!value)
        return entries;
    // Copied at once, since a later change to the environment may invalidate the pointer from
    // getenv.
    const std::string text = value;
    std::size_t start = 0;
    // With <= the loop also visits an empty last entry, which holds no '=' and is skipped; start
    // then passes the size and the loop ends.
    while (start <= text.size())
    {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        // The first '=' must stand at index 1 ("D=") or at index 2 after a colon ("D:="), so a
        // value may hold further '=' signs. The letter is tested here because driveKey would throw
        // on an entry like "1=/x".
        if (equals != std::string::npos && (equals == 1 || (equals == 2 && entry[1] == ':'))
            && std::isalpha(static_cast<unsigned char>(entry[0])))
            entries.emplace_back(driveKey(entry[0]), entry.substr(equals + 1));
        start = end + 1;
    }
    return entries;
}

} // namespace platform
