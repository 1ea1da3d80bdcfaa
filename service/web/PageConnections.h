// The open page connections of one secure server, so that stopping the server can close them
// (with a close frame, on their own threads) before its TLS context goes away. Once closing
// has begun, a connection that registers is asked to close at once.
// Threads: every operation from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace service {

// What a page connection offers to its registry; requestClose never blocks.
class ClosablePage
{
public:
    virtual void requestClose(std::uint16_t code, const std::string& reason) = 0;

protected:
    ~ClosablePage() = default;
};

class PageConnections
{
public:
    void add(ClosablePage& page);
    void remove(ClosablePage& page);
    // Asks every open page, and every later one, to close ("going away").
    void closeAll();
    // True once no page is registered; false when the time ran out first.
    bool waitUntilEmpty(std::chrono::milliseconds timeout);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::set<ClosablePage*> pages_;
    bool closing_ = false;
};

} // namespace service
