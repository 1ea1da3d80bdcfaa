// LauncherZelvo: the plug-in object, one per plug-in element of a page (NPP instance). Its
// only task is the script object: on the browser's first request it creates the
// LauncherZelvoAPI, hands it the 804 notice, and keeps it for the element's life. The module's
// start-up (logging, banner, log-folder guard) and shut-down are its static operations.
// The plug-in draws nothing: it is windowless, and its event handlers leave every event
// unhandled.
//
// Threads: the browser's main thread only.
#pragma once

#include "common/LogSource.h"
#include "plugin/BrowserHost.h"

#include <memory>
#include <string>

class LauncherZelvoAPI;

class LauncherZelvo : public LogSource, public std::enable_shared_from_this<LauncherZelvo>
{
public:
    enum class Event
    {
        MouseDown,
        MouseUp,
        MouseMove,
        WindowAttached,
        WindowDetached,
        Other
    };

    explicit LauncherZelvo(std::string mimeType);
    ~LauncherZelvo();

    LauncherZelvo(const LauncherZelvo&) = delete;
    LauncherZelvo& operator=(const LauncherZelvo&) = delete;

    static void initializeModule();
    static void shutdownModule();

    void setHost(std::shared_ptr<BrowserHost> host) { host_ = std::move(host); }
    const std::string& mimeType() const { return mimeType_; }

    // The element's script object, retained once more for the caller; made on first use.
    NPObject* scriptableObject();
    std::shared_ptr<LauncherZelvoAPI> makeScriptObject();
    static bool isWindowless() { return true; }

    bool dispatchPluginEvent(Event event);
    bool onMouseDown() { return false; }
    bool onMouseUp() { return false; }
    bool onMouseMove() { return false; }
    bool handleAttached() { return false; }
    bool handleDetached() { return false; }

    // At the instance's destruction: closes the script object and lets it go.
    void shutdown();

private:
    std::string mimeType_;
    std::shared_ptr<BrowserHost> host_;
    std::shared_ptr<LauncherZelvoAPI> api_;
    NPObject* scriptObject_ = nullptr;
};
