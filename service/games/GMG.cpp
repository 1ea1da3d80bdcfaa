#include "service/games/GMG.h"

#include "common/Log.h"
#include "common/ScopedTrace.h"
#include "service/games/GameManager.h"

#include <Poco/Logger.h>
#include <Poco/String.h>

#include <stdexcept>
#include <thread>

namespace service {

std::shared_ptr<GMG> GMG::create()
{
    return std::shared_ptr<GMG>(new GMG(), [](GMG* registry) {
        std::unique_ptr<GMG> owned(registry);
        if (!GameManager::onGameThread())
            return;
        std::thread([owned = std::move(owned)]() mutable { owned.reset(); }).detach();
    });
}

GMG::~GMG()
{
    ScopedTrace trace(Poco::Logger::root(), "service::GMG::~GMG");
    stop(std::chrono::steady_clock::now() + GameManager::kStopBound);
    Poco::Mutex::ScopedLock lock(_mutex);
    _managers.clear();
}

void GMG::stop(std::chrono::steady_clock::time_point deadline)
{
    std::vector<std::shared_ptr<GameManager>> managers;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        for (const auto& entry : _managers)
            managers.push_back(entry.second);
    }
    // Each game learns of the stop at once; one after another they would add up their waits.
    for (const std::shared_ptr<GameManager>& manager : managers)
        manager->beginStop(deadline);
    for (const std::shared_ptr<GameManager>& manager : managers)
        manager->joinThreads();
}

void GMG::add(const std::shared_ptr<GameManager>& manager)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const int id = manager->gameId();
    if (_managers.count(id) != 0)
    {
        LOG_ERROR(Poco::Logger::root(), "FATAL. Game manager already exists. SHOULD NOT HAPPENED");
        throw std::logic_error("game " + std::to_string(id) + " manager already exists");
    }
    _managers.emplace(id, manager);
}

std::shared_ptr<GameManager> GMG::get(int id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const auto found = _managers.find(id);
    return found == _managers.end() ? nullptr : found->second;
}

const std::shared_ptr<GameManager>& GMG::find(int id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const auto found = _managers.find(id);
    return found == _managers.end() ? _none : found->second;
}

std::vector<int> GMG::gameIds() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::vector<int> ids;
    for (const auto& entry : _managers)
        ids.push_back(entry.first);
    return ids;
}

int GMG::count() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return static_cast<int>(_managers.size());
}

bool GMG::hasUpdatingGame() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    for (const auto& entry : _managers)
        if (entry.second->liveStatus() == kUpdating)
            return true;
    return false;
}

bool GMG::isUpdating(int* id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    for (const auto& entry : _managers)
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
    Poco::Mutex::ScopedLock lock(_mutex);
    return false;
}

int GMG::findGameIdByInstallKey(const std::string& key) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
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

void GMG::setLastError(int id, int code)
{
    if (const std::shared_ptr<GameManager> manager = get(id))
        manager->setLastError(code);
}

} // namespace service
