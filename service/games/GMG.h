// service::GMG: the registry of the game managers, one per game id, ordered by id. Filled by
// the configuration refresh; a manager is never removed while the registry lives.
// Threads: any; the registry mutex is held by every operation for its whole run.
#pragma once

#include "platform/CheckedMutex.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace service {

class GameManager;

class GMG
{
public:
    GMG() = default;
    // A registry whose end runs on a thread of its own (common::endedOnOwnThread), whichever
    // thread lets it go last: a request's work or a game's report that took it while a restart
    // replaced it, the thread that serves pages, or one holding a lock that thread takes; the
    // end waits for the games' threads. Its owner awaits it (common::awaitOwnThreadEnds) before
    // what the games report to goes.
    static std::shared_ptr<GMG> create();
    // Stops every game (stop) first, then ends the managers without the registry mutex.
    ~GMG();

    // Tells every game to stop by the deadline; never waits.
    void beginStop(std::chrono::steady_clock::time_point deadline);
    // Tells every game to stop by one deadline at once, then waits for them all, and their
    // updaters' events reach them no more (GameManager::leaveEvents); without the registry
    // mutex, which their ending threads may take. Bounded by the deadline whatever the games'
    // users hold.
    void stop(std::chrono::steady_clock::time_point deadline);

    GMG(const GMG&) = delete;
    GMG& operator=(const GMG&) = delete;

    // A second manager for an id logs "FATAL. ..." and throws std::logic_error
    // "game <id> manager already exists"; the map is unchanged.
    void add(const std::shared_ptr<GameManager>& manager);
    // Empty for an unknown id.
    std::shared_ptr<GameManager> get(int id) const;
    // The registry's own entry for the id, or its empty pointer; valid while the registry
    // lives (managers are never removed).
    const std::shared_ptr<GameManager>& find(int id) const;
    std::vector<int> gameIds() const;
    int count() const;
    // Reads the live statuses without the managers' mutexes: the registry's is held alone.
    bool hasUpdatingGame() const;
    bool isUpdating(int* id) const;
    bool hasBusyGame(int unused) const;
    // The first game (ascending id) whose install key equals the key, ASCII case ignored; 0.
    int findGameIdByInstallKey(const std::string& key) const;
    std::string installKey(int id) const;
    void setLastError(int id, int code);

private:
    // The games now, taken under the lock so that they are told and waited for without it.
    std::vector<std::shared_ptr<GameManager>> managersNow() const;

    std::map<int, std::shared_ptr<GameManager>> _managers;
    const std::shared_ptr<GameManager> _none;
    // Taken by the link's thread: never held across a wait.
    mutable platform::CheckedMutex _mutex{"the games' registry lock", platform::CheckedMutex::PageTakes};
};

} // namespace service
