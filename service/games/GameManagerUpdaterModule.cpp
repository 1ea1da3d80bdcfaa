// The update-module run of a game manager (games without new_updater). This build carries no
// update module, so the run ends at once with the update error a missing module gives; the
// service itself goes on.
#include "service/games/GameManager.h"

#include "common/Log.h"

#include <Poco/Logger.h>

namespace service {

void GameManager::runUpdaterModule()
{
    FastMutex::ScopedLock gameLock(*_game);
    LOG_ERROR(logger(), "service::GameManager::runUpdaterModule: " << kModuleMissingText);
    Poco::Mutex::ScopedLock lock(_mutex);
    errorCode = kModuleMissingCode;
    errorStack.clear();
    errorDescription = kModuleMissingText;
}

} // namespace service
