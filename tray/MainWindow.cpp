/*
 * Shows the tray icon, its menu, the busy animation and the notices through GTK, an application
 * indicator and libnotify. CreateMainWindow comes first: starting the animation, showing a notice
 * and adding a menu item test for the indicator or the menu and show nothing without it. A menu
 * click comes back through onMenuItem, which tells the commands apart by the number stored on the
 * item, and links leave through tray::openUrl.
 */
#include "tray/MainWindow.h"

#include "common/Localization.h"
#include "common/Log.h"
#include "common/PartnerLinks.h"
#include "tray/LinkOpener.h"

#include <Poco/Logger.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <memory>

namespace {

// Both fixed commands lie below kFirstGameCommand (32800), so a game's command id, which counts up
// from there, cannot collide with them.
constexpr int kSiteCommand = 32771;
constexpr int kExitCommand = 32772;
const char kCommandKey[] = "zelvo-command";

Poco::Logger& windowLog()
{
    return Poco::Logger::get("mainWnd");
}

// Gives an empty string when no localization is set up; callers have to cope with that.
std::string localized(const std::string& key)
{
    const common::Localization* texts = common::Localization::instance();
    return texts ? texts->getString(key) : std::string();
}

void onMenuItem(GtkMenuItem* item, gpointer window)
{
    auto* self = static_cast<CMainWnd*>(window);
    // The number was attached by commandItem; whatever is not one of the two fixed commands is
    // taken for a game's id.
    const int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kCommandKey));
    if (command == kSiteCommand)
        self->OnOpenSite();
    else if (command == kExitCommand)
        self->OnExit();
    else
        self->OnGameCommand(command);
}

// The item keeps a plain pointer to the window for its signal, so the menu must not outlive the
// window; the destructor destroys it.
GtkWidget* commandItem(const std::string& caption, int command, CMainWnd* window)
{
    GtkWidget* item = gtk_menu_item_new_with_label(caption.c_str());
    g_object_set_data(G_OBJECT(item), kCommandKey, GINT_TO_POINTER(command));
    g_signal_connect(item, "activate", G_CALLBACK(onMenuItem), window);
    gtk_widget_show(item);
    return item;
}

GtkWidget* separator()
{
    GtkWidget* item = gtk_separator_menu_item_new();
    gtk_widget_show(item);
    return item;
}

int itemCount(GtkWidget* menu)
{
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    const int count = static_cast<int>(g_list_length(children));
    // Frees just the list that GTK made for this call; the widgets in it still belong to the menu.
    g_list_free(children);
    return count;
}

} // namespace

TrayIcons TrayIcons::inFolder(const std::string& hostFolder)
{
    TrayIcons icons;
    icons.idle = hostFolder + "/zelvo-tray-130.png";
    for (int id = 131; id <= 138; ++id)
        icons.frames.push_back(hostFolder + "/zelvo-tray-" + std::to_string(id) + ".png");
    return icons;
}

CMainWnd::CMainWnd(tray::TraySettings settings, TrayIcons icons)
    : settings_(std::move(settings))
    , icons_(std::move(icons))
{
}

CMainWnd::~CMainWnd()
{
    // The timer's callback holds a plain pointer to this window, so it has to be gone before the
    // members are.
    if (animationTimer_ != 0)
        g_source_remove(animationTimer_);
    if (indicator_ != nullptr)
    {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
    if (menu_ != nullptr)
        gtk_widget_destroy(menu_);
}

bool CMainWnd::CreateMainWindow()
{
    // The indicator also takes a folder to look for icons in; it is cut from the idle icon's path.
    const std::string folder = icons_.idle.substr(0, icons_.idle.find_last_of('/'));
    indicator_ = app_indicator_new_with_path("zelvo-tray", icons_.idle.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    if (indicator_ == nullptr)
    {
        LOG_ERROR(windowLog(), "Failed to create tray icon");
        return false;
    }
    menu_ = gtk_menu_new();
    // Takes a reference, so that menu_ stays valid until the destructor destroys the menu.
    g_object_ref_sink(menu_);
    siteItem_ = commandItem("zelvo", kSiteCommand, this);
    exitItem_ = commandItem("Exit", kExitCommand, this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), siteItem_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), exitItem_);
    localizeMenu();
    app_indicator_set_title(indicator_, localized("STR_ZELVO_APPLICATION").c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

// A text that is missing leaves the caption given at creation, "zelvo" or "Exit", in place.
void CMainWnd::localizeMenu()
{
    const std::string site = localized("STR_ZELVO");
    const std::string exit = localized("STR_EXIT");
    if (!site.empty())
        gtk_menu_item_set_label(GTK_MENU_ITEM(siteItem_), site.c_str());
    if (!exit.empty())
        gtk_menu_item_set_label(GTK_MENU_ITEM(exitItem_), exit.c_str());
}

void CMainWnd::runOnMainLoop(std::function<void()> work)
{
    // GLib owns the copy until it ran on the main loop (or the loop's context went away).
    auto* task = new std::function<void()>(std::move(work));
    // If the calling thread already owns the main context, the work runs before this call returns;
    // otherwise it is queued. Exceptions are caught inside the callback because they must not pass
    // through GLib's C code, and G_SOURCE_REMOVE makes the work run once.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try
            {
                (*static_cast<std::function<void()>*>(data))();
            }
            catch (const std::exception& e)
            {
                LOG_ERROR(windowLog(), "exception: " << e.what());
            }
            catch (...)
            {
                LOG_ERROR(windowLog(), "unknown exception");
            }
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void CMainWnd::StartAnimation()
{
    runOnMainLoop([this] {
        // A running timer makes a second start do nothing, so the animation neither restarts nor
        // speeds up. Frames are required because showNextFrame divides by their number.
        if (animationTimer_ != 0 || indicator_ == nullptr || icons_.frames.empty())
            return;
        frame_ = 0;
        // The first frame appears at once instead of after the first period of 100 ms.
        showNextFrame();
        animationTimer_ = g_timeout_add(
            kAnimationPeriodMs, [](gpointer self) -> gboolean { return static_cast<CMainWnd*>(self)->showNextFrame(); },
            this);
    });
}

bool CMainWnd::showNextFrame()
{
    // The counter just grows and the remainder picks the frame: with 8 frames, count 8 shows the
    // first one again.
    const std::string& icon = icons_.frames[frame_ % icons_.frames.size()];
    app_indicator_set_icon_full(indicator_, icon.c_str(), "busy");
    ++frame_;
    // True keeps the GLib timer running; StopAnimation or the destructor ends it.
    return true;
}

void CMainWnd::StopAnimation()
{
    runOnMainLoop([this] {
        if (animationTimer_ == 0)
            return;
        g_source_remove(animationTimer_);
        // Zero means "no timer" to StartAnimation and the destructor, so a removed id must not
        // stay here.
        animationTimer_ = 0;
        app_indicator_set_icon_full(indicator_, icons_.idle.c_str(), "idle");
    });
}

int CMainWnd::notificationTimeout(int balloonTimeout)
{
    return std::clamp(balloonTimeout, kMinBalloonTimeoutMs, kMaxBalloonTimeoutMs);
}

void CMainWnd::ShowBalloon(const std::string& title, const std::string& text, int timeout)
{
    if (title.empty() && text.empty())
        return;
    // The texts are captured by value, since the work may run after the caller's strings are gone.
    runOnMainLoop([this, title, text, timeout] {
        if (indicator_ == nullptr)
            return;
        LOG_INFO(windowLog(), "show ballon");
        // The daemon reads the body as markup; the service's texts are plain.
        std::unique_ptr<gchar, decltype(&g_free)> body(g_markup_escape_text(text.c_str(), -1), &g_free);
        NotifyNotification* notice = notify_notification_new(title.c_str(), body.get(), "dialog-information");
        notify_notification_set_timeout(notice, notificationTimeout(timeout));
        GError* error = nullptr;
        if (!notify_notification_show(notice, &error))
        {
            LOG_ERROR(windowLog(), "notice not shown: " << (error ? error->message : "unknown error"));
            g_clear_error(&error);
        }
        // Gives up this function's own reference, whether or not the notice could be shown.
        g_object_unref(notice);
    });
}

void CMainWnd::AddGameInfo(const std::string& gameId, const std::string& url, const std::string& text)
{
    runOnMainLoop([this, gameId, url, text] {
        CCommandToGui::AddGameInfo(gameId, url, text);
        // The base class stores nothing for an empty id, so the lookup with at() below would
        // throw.
        if (gameId.empty() || menu_ == nullptr)
            return;
        addGameToMenu(games().at(gameId).menuId, text);
    });
}

void CMainWnd::addGameToMenu(int menuId, const std::string& text)
{
    LOG_INFO(windowLog(), "Change menu");
    const auto found = gameItems_.find(menuId);
    if (found != gameItems_.end())
    {
        LOG_INFO(windowLog(), "Change text " << menuId);
        gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), text.c_str());
        return;
    }
    LOG_INFO(windowLog(), "New item " << menuId);
    // Three items mean site, separator and "Exit", so this is the first game and the games need a
    // second separator. With it the menu has 4 items and the game goes in at 4 - 2 = 2, between
    // the separators; the next game finds 5 items and goes in at 3, after the first.
    if (itemCount(menu_) == 3)
        gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), separator(), 1);
    GtkWidget* item = commandItem(text, menuId, this);
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), item, itemCount(menu_) - 2);
    gameItems_[menuId] = item;
}

void CMainWnd::OnOpenSite()
{
    const std::string page = settings_.homePage + "?client-app=v2";
    tray::openUrl(common::trackingUrl(common::readPartnersData(), page), settings_.opener, windowLog());
}

void CMainWnd::OnExit()
{
    // Makes gtk_main return in tray::Run, which then takes down the client and the window in
    // order.
    gtk_main_quit();
}

void CMainWnd::OnGameCommand(int menuId)
{
    LOG_INFO(windowLog(), menuId);
    // An id without a game gives an empty link, which openUrl refuses.
    tray::openUrl(findGameUrl(menuId), settings_.opener, windowLog());
}
