// For tests only: a private temporary machine root for the duration of a test. Sets
// ZELVO_ROOT to a fresh folder, HOME and XDG_RUNTIME_DIR to folders inside it, clears the
// other settings the platform layer reads, and restores everything afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace platform::test {

class TestRoot
{
public:
    TestRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-platform-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        _path = pattern;
        std::filesystem::create_directories(_path + "/home/user");
        std::filesystem::create_directories(_path + "/run/user");
        ::chmod((_path + "/run/user").c_str(), 0700);
        set("ZELVO_ROOT", _path);
        set("HOME", _path + "/home/user");
        set("XDG_RUNTIME_DIR", _path + "/run/user");
        for (const char* name :
             {"ZELVO_DRIVES", "ZELVO_DRIVE_SIZES", "ZELVO_TEMP", "ZELVO_SESSION_USER", "ZELVO_TRUSTED_PUBLISHERS"})
            unset(name);
    }
    ~TestRoot()
    {
        for (auto& entry : _saved)
        {
            if (entry.second)
                ::setenv(entry.first.c_str(), entry.second->c_str(), 1);
            else
                ::unsetenv(entry.first.c_str());
        }
        std::error_code ignored;
        // Private folders may have lost their write bit in a test; give it back first.
        std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(_path, ignored);
    }
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    const std::string& path() const { return _path; }
    std::string home() const { return _path + "/home/user"; }
    std::string driveC() const { return _path + "/var/lib/zelvo/drive_c"; }

    void set(const std::string& name, const std::string& value)
    {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name)
    {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name)
    {
        if (_saved.count(name))
            return;
        const char* value = std::getenv(name.c_str());
        _saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::string _path;
    std::map<std::string, std::optional<std::string>> _saved;
};

} // namespace platform::test
