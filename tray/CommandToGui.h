// CCommandToGui: what the tray client asks of the tray's user interface (icon animation,
// balloons, the games of the menu), and the keeper of the game list. The list only grows:
// a game keeps the command id it got on arrival (32800, 32801, ... in order) while its link
// and caption change in place; an empty game id changes nothing.
//
// Threads: the list is not guarded; the window that derives from this class calls the base
// part on its main loop only (see MainWindow.h).
#pragma once

#include <map>
#include <string>

class CCommandToGui
{
public:
    struct GameMenuEntry
    {
        std::string url;
        std::string text;
        int menuId = 0;
    };

    static constexpr int kFirstGameCommand = 32800;

    CCommandToGui();
    virtual ~CCommandToGui();
    CCommandToGui(const CCommandToGui&) = delete;
    CCommandToGui& operator=(const CCommandToGui&) = delete;

    virtual void StartAnimation() = 0;
    virtual void StopAnimation() = 0;
    // Texts are UTF-8; the time-out is the one the shell's balloon field takes.
    virtual void ShowBalloon(const std::string& title, const std::string& text, int timeout) = 0;
    virtual void AddGameInfo(const std::string& gameId, const std::string& url, const std::string& text);

    // The link of the game with that command id, "" when none has it.
    std::string findGameUrl(int menuId) const;
    const std::map<std::string, GameMenuEntry>& games() const { return games_; }

private:
    std::map<std::string, GameMenuEntry> games_;
};
