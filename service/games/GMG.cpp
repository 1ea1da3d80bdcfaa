/*
 * Keeps one shared manager per game id and ends them in an orderly way. Operations that call into
 * managers at length (stop, isUpdating) first copy the shared pointers under the mutex and then
 * work on the copy without it, so the managers stay alive and the registry stays usable meanwhile.
 * Short lookups run entirely under the mutex. On destruction, stop comes first and the map is
 * given up only afterwards.
 */
#include "service/games/GMG.h"

#include "common/Log.h"
#include "common/OwnThreadEnd.h"
#include "common/ScopedTrace.h"
#include "service/games/GameManager.h"

#include <Poco/Logger.h>
#include <Poco/String.h>

#include <stdexcept>

namespace service {

std::shared_ptr<GMG> GMG::create()
{
    return common::endedOnOwnThread(std::make_unique<GMG>(), "zelvo-games-end");
}

GMG::~GMG()
{
    ScopedTrace trace(Poco::Logger::root(), "service::GMG::~GMG");
    // stop takes the mutex itself through managersNow, so it has to run before the block below
    // locks it.
    stop(std::chrono::steady_clock::now() + GameManager::kStopBound);
    // Taken out under the lock and ended without it: a manager's end waits for its threads.
    std::map<int, std::shared_ptr<GameManager>> managers;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        // The swap leaves the member map empty; the registry's references go with the local map
        // when the destructor returns, after the lock is released.
        managers.swap(_managers);
    }
}

std::vector<std::shared_ptr<GameManager>> GMG::managersNow() const
{
    std::vector<std::shared_ptr<GameManager>> managers;
    platform::CheckedMutex::ScopedLock lock(_mutex);
    for (const auto& entry : _managers)
        managers.push_back(entry.second);
    return managers;
}

void GMG::beginStop(std::chrono::steady_clock::time_point deadline)
{
    for (const std::shared_ptr<GameManager>& manager : managersNow())
        manager->beginStop(deadline);
}

void GMG::stop(std::chrono::steady_clock::time_point deadline)
{
    // One snapshot serves both loops, so a manager that is waited for has also been told. Asking
    // again for the second loop could bring in a game added in between and join it untold.
    const std::vector<std::shared_ptr<GameManager>> managers = managersNow();
    // Each game learns of the stop at once; one after another they would add up their waits.
    for (const std::shared_ptr<GameManager>& manager : managers)
        manager->beginStop(deadline);
    for (const std::shared_ptr<GameManager>& manager : managers)
    {
        manager->joinThreads();
        // The next registry's manager of the game hears its updaters, whoever still holds this one.
        manager->leaveEvents();
    }
}

void GMG::add(const std::shared_ptr<GameManager>& manager)
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    const int id = manager->gameId();
    // emplace would silently ignore a second manager for the id; this test turns the duplicate
    // into an error. The manager is dereferenced just above, so it must not be null.
    if (_managers.count(id) != 0)
    {
        LOG_ERROR(Poco::Logger::root(), "FATAL. Game manager already exists. SHOULD NOT HAPPENED");
        throw std::logic_error("game " + std::to_string(id) + " manager already exists");
    }
    _managers.emplace(id, manager);
}

// The caller gets its own reference, which keeps the manager alive even after the registry has
// gone.
std::shared_ptr<GameManager> GMG::get(int id) const
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    const auto found = _managers.find(id);
    return found == _managers.end() ? nullptr : found->second;
}

// Returns a reference into the map instead of a copy. Map nodes stay put when others are inserted,
// so a later add leaves it valid; _none exists because a reference to a temporary empty pointer
// would dangle.
const std::shared_ptr<GameManager>& GMG::find(int id) const
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    const auto found = _managers.find(id);
    return found == _managers.end() ? _none : found->second;
}

std::vector<int> GMG::gameIds() const
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    std::vector<int> ids;
    for (const auto& entry : _managers)
        ids.push_back(entry.first);
    return ids;
}

int GMG::count() const
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    return static_cast<int>(_managers.size());
}

bool GMG::hasUpdatingGame() const
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    // Only kUpdating counts: a game that is pausing or resuming does not make this true.
    for (const auto& entry : _managers)
        if (entry.second->liveStatus() == kUpdating)
            return true;
    return false;
}

// The lowest updating id wins: with games 2 and 5 updating, id receives 2. On false, id is left
// untouched, and it may be null.
bool GMG::isUpdating(int* id) const
{
    // The persisted statuses are read without the registry's lock: a read may wait for the
    // store's writer.
    std::map<int, std::shared_ptr<GameManager>> managers;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        managers = _managers;
    }
    for (const auto& entry : managers)
    {
        if (entry.second->isUpdating())
        {
            if (id)
                *id = entry.first;
            LOG_INFO(Poco::Logger::root(), "isUpdating: true, id: " << entry.first);
            return true;
        }
    }
    LOG_INFO(Poco::Logger::root(), "isUpdating : false");
    return false;
}

bool GMG::hasBusyGame(int) const
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    return false;
}

int GMG::findGameIdByInstallKey(const std::string& key) const
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    const std::string wanted = Poco::toLower(key);
    for (const auto& entry : _managers)
        if (Poco::toLower(entry.second->installKey()) == wanted)
            return entry.first;
    return 0;
}

std::string GMG::installKey(int id) const
{
    const std::shared_ptr<GameManager> manager = get(id);
    return manager ? manager->installKey() : std::string();
}

// An error for an unknown id is dropped silently. get has released the registry mutex before the
// manager is called.
void GMG::setLastError(int id, int code)
{
    if (const std::shared_ptr<GameManager> manager = get(id))
        manager->setLastError(code);
}

} // namespace service
