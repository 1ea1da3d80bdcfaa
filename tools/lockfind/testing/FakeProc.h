// For tests only: a folder laid out like the proc file system, with processes whose
// executable, memory map and open files the test chooses. Removed with the object.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lockfind::test {

class FakeProc
{
public:
    FakeProc()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-lockfind-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        _folder = pattern;
        std::filesystem::create_directories(root());
        std::filesystem::create_directories(files());
    }
    ~FakeProc()
    {
        std::error_code ignored;
        std::filesystem::remove_all(_folder, ignored);
    }
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;

    // The proc root to hand to ProcessStatus.
    std::string root() const { return _folder + "/proc"; }
    // A folder for real files that the fake processes hold open.
    std::string files() const { return _folder + "/files"; }

    // A process whose exe link points at executable (empty: no link, as for a kernel thread),
    // whose map names the given files (one mapping each, in this order, at rising addresses),
    // and whose descriptors 0, 1, ... link to openFiles.
    void addProcess(int processId, const std::string& executable, const std::vector<std::string>& mapped,
                    const std::vector<std::string>& openFiles = {})
    {
        const std::filesystem::path folder = std::filesystem::path(root()) / std::to_string(processId);
        std::filesystem::create_directories(folder / "fd");
        if (!executable.empty())
            std::filesystem::create_symlink(executable, folder / "exe");
        std::ofstream maps(folder / "maps");
        unsigned long address = 0x400000;
        maps << "7ffd1000-7ffd2000 rw-p 00000000 00:00 0                          [stack]\n";
        for (const std::string& path : mapped)
        {
            char range[64];
            std::snprintf(range, sizeof range, "%lx-%lx", address, address + 0x1000);
            maps << range << " r-xp 00000000 08:01 4242                       " << path << "\n";
            maps << "00a00000-00a01000 rw-p 00000000 00:00 0 \n";
            address += 0x10000;
        }
        for (std::size_t descriptor = 0; descriptor < openFiles.size(); ++descriptor)
            std::filesystem::create_symlink(openFiles[descriptor], folder / "fd" / std::to_string(descriptor));
    }

    // A process whose map cannot be read (it has none, as one that has just ended).
    void addUnreadableProcess(int processId)
    {
        std::filesystem::create_directories(std::filesystem::path(root()) / std::to_string(processId) / "fd");
    }

    // A regular file below files().
    std::string addFile(const std::string& name)
    {
        const std::string path = files() + "/" + name;
        std::ofstream(path) << "data";
        return path;
    }

private:
    std::string _folder;
};

} // namespace lockfind::test
