// CMainWnd: the tray's user interface on the desktop: the status icon with its menu (the
// platform's site, the games in order of arrival, "Exit"), the busy animation and the
// notices. The icon is an application indicator (a StatusNotifierItem, which falls back by
// itself to an icon in an XEmbed tray and comes back whenever a tray host appears again);
// either click opens the menu, its title is the tooltip. Notices go to the desktop's
// notification daemon with the information icon, as plain text; their time-out is held to
// 10..30 s as the shell holds a balloon's.
//
// Threads: created, used and destroyed on the thread that runs the GTK main loop. The
// CCommandToGui operations may be called from any thread: they are carried to the main loop,
// so GTK objects, the menu and the game list are only touched there.
#pragma once

#include "tray/CommandToGui.h"
#include "tray/TraySettings.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

struct _AppIndicator;
struct _GtkWidget;

// The icon files, by absolute host path: the idle icon and the 8 frames of the animation.
struct TrayIcons
{
    std::string idle;
    std::vector<std::string> frames;

    // <folder>/zelvo-tray-130.png and zelvo-tray-131.png .. zelvo-tray-138.png.
    static TrayIcons inFolder(const std::string& hostFolder);
};

class CMainWnd : public CCommandToGui
{
public:
    static constexpr int kAnimationPeriodMs = 100;
    static constexpr int kMinBalloonTimeoutMs = 10000;
    static constexpr int kMaxBalloonTimeoutMs = 30000;

    CMainWnd(tray::TraySettings settings, TrayIcons icons);
    ~CMainWnd() override;

    // Makes the icon and its menu; false (logged) when that fails.
    bool CreateMainWindow();

    void StartAnimation() override;
    void StopAnimation() override;
    void ShowBalloon(const std::string& title, const std::string& text, int timeout) override;
    void AddGameInfo(const std::string& gameId, const std::string& url, const std::string& text) override;

    // The time-out given to the notification daemon for a balloon time-out (milliseconds).
    static int notificationTimeout(int balloonTimeout);

    void OnOpenSite();
    void OnExit();
    void OnGameCommand(int menuId);

private:
    void runOnMainLoop(std::function<void()> work);
    void localizeMenu();
    void addGameToMenu(int menuId, const std::string& text);
    bool showNextFrame();

    tray::TraySettings settings_;
    TrayIcons icons_;
    _AppIndicator* indicator_ = nullptr;
    _GtkWidget* menu_ = nullptr;
    _GtkWidget* siteItem_ = nullptr;
    _GtkWidget* exitItem_ = nullptr;
    std::map<int, _GtkWidget*> gameItems_;
    unsigned animationTimer_ = 0;
    std::size_t frame_ = 0;
};
