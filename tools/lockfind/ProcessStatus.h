// What lockfind reads of the running processes, from the proc file system: which processes
// there are, which files each one has loaded or holds open, and its executable's path.
// Errors come back as Windows error codes (platform/LastError.h), as the tool reports them.
// No count and no path length is limited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lockfind {

// One file a process depends on. handle names where it was found, for error reports: "exe",
// the mapping's start address ("0x7f..."), or "fd/<n>". When the path could not be read,
// path is empty and error holds the reason.
struct ModuleEntry
{
    std::string handle;
    std::string path;
    std::uint32_t error = 0;
};

// The files a maps text names (lines whose path starts with "/"), distinct, in address
// order; the handle of each is the start address of its first mapping.
std::vector<ModuleEntry> mappedFiles(const std::string& mapsText);

// One process, opened: its memory map was read when it was opened, so a process whose map
// may not be read (another user's, for an unprivileged caller) cannot be opened at all.
class OpenedProcess
{
public:
    OpenedProcess(std::string folder, std::string mapsText);

    // The executable's full path; false with the error when it cannot be read (a kernel
    // thread, a process that has ended).
    bool executablePath(std::string& path, std::uint32_t& error) const;

    // The executable, then the distinct mapped files in address order, then the regular
    // files held open that are not among them; a descriptor that cannot be examined is an
    // entry with its error. False with the error when the open files cannot be listed (the
    // process ended meanwhile).
    bool modules(std::vector<ModuleEntry>& list, std::uint32_t& error) const;

private:
    std::string _folder;
    std::string _mapsText;
};

class ProcessStatus
{
public:
    // procRoot: the proc file system's mount point; tests give a folder laid out like it.
    explicit ProcessStatus(std::string procRoot = "/proc");

    // The numeric entries of the proc root, ascending; false with the error when the
    // folder cannot be listed.
    bool processIds(std::vector<int>& ids, std::uint32_t& error) const;

    // The process opened for reading, or nothing with the error.
    std::optional<OpenedProcess> open(int processId, std::uint32_t& error) const;

private:
    std::string _procRoot;
};

} // namespace lockfind
