#include "tray/CommandToGui.h"

#include "common/Log.h"
#include "common/ScopedTrace.h"

#include <Poco/Logger.h>

CCommandToGui::CCommandToGui() = default;

CCommandToGui::~CCommandToGui() = default;

// Keeps the game list that the menu commands are looked up in: AddGameInfo fills it by game id,
// findGameUrl searches it by command id.
void CCommandToGui::AddGameInfo(const std::string& gameId, const std::string& url, const std::string& text)
{
    Poco::Logger& log = Poco::Logger::get("CCommandToGui");
    ScopedTrace trace(log, "CCommandToGui::AddGameInfo");
    if (gameId.empty())
        return;
    auto found = games_.find(gameId);
    if (found == games_.end())
    {
        // The list's size serves as the next free number: with two games stored, the third gets
        // 32802. This stays unique only as long as no entry is erased.
        const int menuId = kFirstGameCommand + static_cast<int>(games_.size());
        games_.emplace(gameId, GameMenuEntry{url, text, menuId});
        LOG_INFO(log, "New game : id=" << gameId << ", text = " << text);
        return;
    }
    found->second.url = url;
    found->second.text = text;
    LOG_INFO(log, "Game exist, modify : " << text);
}

std::string CCommandToGui::findGameUrl(int menuId) const
{
    for (const auto& game : games_)
    {
        if (game.second.menuId == menuId)
            return game.second.url;
    }
    return std::string();
}
