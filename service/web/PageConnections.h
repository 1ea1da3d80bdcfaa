// The open page connections of one secure server, so that stopping the server can close them
// (with a close frame, on their own threads) before its TLS context goes away. Once closing
// has begun, a connection that registers is asked to close at once (and aborted once aborting
// has begun).
//
// It also bounds the pages one user holds: every page holds one of the server's workers for
// its whole life, so a user other than root may hold at most a given number of places, which
// leaves workers to the others and to root, whose pages are never bounded.
// Threads: every operation from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace service {

// What a page connection offers to its registry; neither call blocks.
class ClosablePage
{
public:
    // cutWrite: a write under way is cut rather than finished before the close.
    virtual void requestClose(std::uint16_t code, const std::string& reason, bool cutWrite) = 0;
    // Ends the connection at once: a write or a wait under way on it returns.
    virtual void abort() = 0;

protected:
    ~ClosablePage() = default;
};

class PageConnections
{
public:
    // uid: the user of the page's process, when known.
    void add(ClosablePage& page, std::optional<unsigned> uid = std::nullopt);
    void remove(ClosablePage& page);
    // Asks every open page, and every later one, to close ("going away").
    void closeAll();
    // Aborts every open page, and every later one (after closeAll, for pages that did not close).
    void abortAll();
    // Asks every open page whose user may no longer connect to close (policy violation).
    void closePagesOfUsersNoLongerAllowed();
    // True once no page is registered; false when the time ran out first.
    bool waitUntilEmpty(std::chrono::milliseconds timeout);
    std::size_t size() const;

    // Takes a place for a page of uid, held from before its upgrade until it ends; false (and
    // nothing taken) when uid, not root, already holds most places.
    bool takePlace(unsigned uid, std::size_t most);
    void releasePlace(unsigned uid);

private:
    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::map<ClosablePage*, std::optional<unsigned>> pages_;
    std::map<unsigned, std::size_t> places_;
    bool closing_ = false;
    bool aborting_ = false;
};

} // namespace service
