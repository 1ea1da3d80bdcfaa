/*
 * Keeps each window's text in a small file named after its handle, so that processes share it
 * through the file system and nothing is cached here. The path is worked out anew on every call.
 * Only createWindowLabel makes the folder and new labels; setWindowText insists on an existing
 * one, so the owner's create has to come first.
 */
#include "platform/WindowLabel.h"

#include "platform/FileFacts.h"
#include "platform/FileReplace.h"
#include "platform/Folders.h"
#include "platform/MachineRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string runtimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is passed over, since it would name a different folder in each working
    // directory; an empty one fails the same test.
    if (runtime != nullptr && *runtime == '/')
        return runtime;
    const std::string userRun = "/run/user/" + std::to_string(::getuid());
    if (isFolder(userRun))
        return userRun;
    return underMachineRoot("run/user/" + std::to_string(::getuid()));
}

std::string labelFolder()
{
    return runtimeFolder() + "/zelvo/window-labels";
}

// The label folder, private to the user; no component below the runtime folder is followed
// through a link.
bool makeLabelFolder()
{
    const std::string base = runtimeFolder();
    if (!isFolder(base) && makeMachineFolders(base, 0700) != 0)
        return false;
    return makeFoldersBelow(base, {"zelvo", "window-labels"}, 0700, -1, -1, true) == 0;
}

// Counts the bytes that start a character, as UTF-8 continuation bytes have the form 10xxxxxx.
// With a limit of 1, the bytes C3 A4 62 are cut at 62, the second start, which leaves C3 A4 whole.
std::string firstCharacters(const std::string& text, std::size_t maxCharacters)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const bool startsCharacter = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (startsCharacter && characters++ == maxCharacters)
            return text.substr(0, i);
    }
    return text;
}

bool replaceLabel(const std::string& path, const std::string& text)
{
    ReplaceOptions options;
    options.mode = 0600;
    return replaceFile(path, text, options) == 0;
}

} // namespace

bool parseWindowHandle(const std::string& text, std::uint64_t& handle)
{
    std::string digits = text;
    // A bare "0x" is too short to lose its prefix, so the loop refuses it at the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    // Sixteen hexadecimal digits fill 64 bits exactly, so the loop cannot overflow. Leading zeros
    // count towards the sixteen.
    if (digits.empty() || digits.size() > 16)
        return false;
    std::uint64_t value = 0;
    for (char c : digits)
    {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    if (value == 0)
        return false;
    handle = value;
    return true;
}

std::string windowLabelPath(std::uint64_t handle)
{
    // Sixteen digits and the terminator. No leading zeros are written, so "0x00C0" and "C0" lead
    // to the same file.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(handle));
    return labelFolder() + "/" + digits;
}

bool getWindowText(std::uint64_t handle, std::string& text, std::size_t maxCharacters)
{
    std::ifstream in(windowLabelPath(handle), std::ios::in | std::ios::binary);
    if (!in)
        return false;
    // Enough bytes for maxCharacters characters of up to four bytes each.
    std::string bytes(maxCharacters * 4, '\0');
    // A label shorter than the buffer sets the stream's fail bit, which is normal here; only bad()
    // means a read error, and gcount() tells how much arrived.
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    if (in.bad())
        return false;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    text = firstCharacters(bytes, maxCharacters);
    return true;
}

bool setWindowText(std::uint64_t handle, const std::string& text)
{
    const std::string path = windowLabelPath(handle);
    struct stat info
    {};
    // lstat does not follow links, so a link in the label's place does not count as a window.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return replaceLabel(path, text);
}

bool createWindowLabel(std::uint64_t handle, const std::string& text)
{
    return makeLabelFolder() && replaceLabel(windowLabelPath(handle), text);
}

bool destroyWindowLabel(std::uint64_t handle)
{
    // A label that is already gone counts as success, so destroying twice is harmless.
    return ::unlink(windowLabelPath(handle).c_str()) == 0 || errno == ENOENT;
}

} // namespace platform
