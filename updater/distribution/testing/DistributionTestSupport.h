// For the distribution engine's tests: a private machine root with a game folder on drive C,
// the process-wide singletons the engine needs, and small host-side file helpers.
#pragma once

#include "common/testing/TestMachineRoot.h"
#include "platform/Paths.h"
#include "updater/distribution/DiscGuard.h"
#include "updater/distribution/RootStorage.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include <utime.h>

// Test parameters print as their label in failure messages.
#define DISTRIBUTION_TEST_PRINTS_LABEL(Type)                                                                           \
    inline void PrintTo(const Type& value, std::ostream* out)                                                          \
    {                                                                                                                  \
        *out << value.label;                                                                                           \
    }

namespace distributiontest {

// Two well-formed SHA-1 texts.
inline const std::string sha1A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string sha1B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

inline std::string readHostFile(const std::string& hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeHostFile(const std::string& hostPath, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
    std::ofstream(hostPath, std::ios::binary | std::ios::trunc) << bytes;
}

inline void setModificationTime(const std::string& hostPath, long seconds)
{
    struct utimbuf times
    {};
    times.actime = seconds;
    times.modtime = seconds;
    ::utime(hostPath.c_str(), &times);
}

inline bool hostExists(const std::string& hostPath)
{
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(hostPath, ignored));
}

// RootStorage and DiscGuard for the life of a test.
class EngineSingletons
{
public:
    EngineSingletons()
    {
        Patcher::RootStorage::create();
        DiscGuard::create();
    }
    ~EngineSingletons()
    {
        DiscGuard::destroy();
        Patcher::RootStorage::destroy();
    }
    EngineSingletons(const EngineSingletons&) = delete;
    EngineSingletons& operator=(const EngineSingletons&) = delete;
};

// A machine root with the game folder "C:\Games\Foo" created, and a folder outside it.
class GameFolder
{
public:
    GameFolder()
    {
        std::filesystem::create_directories(host());
        std::filesystem::create_directories(outsideHost());
    }

    // The game folder in Windows form, without a trailing separator.
    std::string windows() const { return "C:\\Games\\Foo"; }
    std::string host() const { return platform::hostPath(windows()); }
    // host() + "/" + relative (relative with '/').
    std::string host(const std::string& relative) const { return host() + "/" + relative; }
    // A folder beside the game folder that nothing may reach through it.
    std::string outsideHost() const { return machine_.folder() + "/outside"; }

    const TestMachineRoot& machine() const { return machine_; }

private:
    TestMachineRoot machine_;
};

} // namespace distributiontest
