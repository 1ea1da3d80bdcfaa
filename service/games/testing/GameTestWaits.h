// For tests only: what the game manager tests share, the service folder of their machine
// root and the wait for what a manager's threads do.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace gametest {

inline const char* const kServiceFolder = "C:\\Svc";

// Generous: a loaded CI machine may be slow to start python.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace gametest
