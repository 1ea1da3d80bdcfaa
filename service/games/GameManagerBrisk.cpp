#include "service/games/GameManager.h"

namespace service {

bool GameManager::retrieveBrisk(bool /*reportErrors*/)
{
    return true;
}

} // namespace service
