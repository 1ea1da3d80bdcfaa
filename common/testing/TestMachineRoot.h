// For tests: a private temporary folder that serves as the machine root (ZELVO_ROOT) and,
// below it, the user's temporary folder (ZELVO_TEMP, in Windows form). Both variables are put
// back and the folder is removed when the object goes.
#pragma once

#include "platform/Paths.h"

#include <Poco/File.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

class TestMachineRoot
{
public:
    TestMachineRoot() : _savedRoot(read("ZELVO_ROOT")), _savedTemp(read("ZELVO_TEMP"))
    {
        char pattern[] = "/tmp/zelvo-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _folder = pattern;
        Poco::File(_folder + "/root").createDirectories();
        ::mkdir((_folder + "/temp").c_str(), 0700);
        ::setenv("ZELVO_ROOT", (_folder + "/root").c_str(), 1);
        ::setenv("ZELVO_TEMP", tempWindows().c_str(), 1);
    }

    ~TestMachineRoot()
    {
        restore("ZELVO_ROOT", _savedRoot);
        restore("ZELVO_TEMP", _savedTemp);
        try
        {
            Poco::File(_folder).remove(true);
        }
        catch (...)
        {
        }
    }

    TestMachineRoot(const TestMachineRoot&) = delete;
    TestMachineRoot& operator=(const TestMachineRoot&) = delete;

    // Host path of the private folder (holds "root" and "temp").
    const std::string& folder() const { return _folder; }
    std::string tempHost() const { return _folder + "/temp"; }
    // The temporary folder in Windows form, without a trailing backslash.
    std::string tempWindows() const { return platform::windowsPath(tempHost()); }

private:
    static std::optional<std::string> read(const char* name)
    {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

    static void restore(const char* name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::optional<std::string> _savedRoot;
    std::optional<std::string> _savedTemp;
    std::string _folder;
};
