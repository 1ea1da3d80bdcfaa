/*
 * Runs the tray from start to end: GTK and libnotify are set up, the window and the client are
 * made, an install request is handed over or a greeting shown, and the main loop runs until it is
 * quit. The teardown takes the client first, because it holds a reference to the window.
 */
#include "tray/TrayApplication.h"

#include "common/Localization.h"
#include "common/Log.h"
#include "tray/CommandLineOptions.h"
#include "tray/Greetings.h"
#include "tray/MainWindow.h"
#include "tray/TrayClient.h"
#include "tray/TraySettings.h"

#include <Poco/Logger.h>

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <memory>

namespace tray {

namespace {

// In milliseconds; CMainWnd raises it to its minimum of 10000.
constexpr int kGreetingTimeout = 5000;

std::string localized(const std::string& key)
{
    const common::Localization* texts = common::Localization::instance();
    return texts ? texts->getString(key) : std::string();
}

void queueInstallRequest(TrayClient& client, const CommandLineOptions& options, Poco::Logger& log)
{
    const std::string request = makeInstallRequest(options);
    // An unsafe key, such as one with a space, gives an empty request; it is logged and the tray
    // runs on without it.
    if (request.empty())
    {
        LOG_ERROR(log, "installer name gives no usable game key, no install request: " << options.installArgument);
        return;
    }
    client.setInstallRequest(request);
}

void greet(CCommandToGui& gui)
{
    std::string greeting = readGreetings();
    // A configured greeting comes first, the localized "ready" text is the fallback.
    if (greeting.empty())
        greeting = localized("STR_ZELVO_READY");
    gui.ShowBalloon(localized("STR_ZELVO"), greeting, kGreetingTimeout);
}

} // namespace

int Run(const std::vector<std::string>& arguments, const std::string& programFolder)
{
    Poco::Logger& log = Poco::Logger::get("tray");
    // GTK is given no arguments; parseCommandLine reads them further down.
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr))
    {
        LOG_ERROR(log, "Main window creation failed.");
        return 0;
    }
    notify_init("zelvo");
    auto window =
        std::make_unique<CMainWnd>(TraySettings::load(programFolder), TrayIcons::inFolder(programFolder + "/icons"));
    if (!window->CreateMainWindow())
    {
        LOG_ERROR(log, "Main window creation failed.");
        notify_uninit();
        return 0;
    }
    auto client = std::make_unique<TrayClient>(*window);
    // The request is handed over before the client starts, so the first greeting carries it.
    const CommandLineOptions options = parseCommandLine(arguments);
    // "-i g7-setup.exe" gives a key and queues a request, "-i setup.exe" gives none and shows the
    // greeting, and a start without an installer does neither.
    if (!options.installKey.empty())
        queueInstallRequest(*client, options, log);
    else if (!options.installArgument.empty())
        greet(*window);
    client->enableReconnect();

    gtk_main();

    client->stop();
    client.reset();
    // Calls the client carried over before it ended still reach a living window.
    while (g_main_context_iteration(nullptr, FALSE))
    {
    }
    window.reset();
    notify_uninit();
    return 0;
}

} // namespace tray
