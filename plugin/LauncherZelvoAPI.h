// LauncherZelvoAPI: the script object a page sees on the plug-in element. It offers "send"
// and "getPluginVersion" and the event "onmessage" (the property, or addEventListener with
// "message"), fired with the arguments "message" and the JSON text. At creation it judges the
// page's origin: an allowed page gets a PluginClient to the service and the two methods; a
// refused page (or one without a location) gets neither, only the notices.
//
// Guarantees:
// - The page is only ever called on the browser's main thread: notices from the client's
//   threads, and the 804 of creation, are queued and delivered by a call the browser runs
//   on that thread, never waited for. So a handler attached in the same script turn as the
//   object's creation still receives the 804, and notices keep their order.
// - close() (at the instance's destruction) stops the client and joins its threads; what is
//   queued or posted afterwards is dropped, and nothing reaches the page of a destroyed
//   instance.
//
// Threads: onDataAvailable from any thread; everything else on the browser's main thread.
#pragma once

#include "common/LogSource.h"
#include "plugin/BrowserHost.h"
#include "plugin/PluginMessagesObserver.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LauncherZelvo;
class PluginClient;

class LauncherZelvoAPI : public PluginMessagesObserver,
                         public LogSource,
                         public std::enable_shared_from_this<LauncherZelvoAPI>
{
public:
    static std::shared_ptr<LauncherZelvoAPI> create(std::weak_ptr<LauncherZelvo> plugin,
                                                    std::shared_ptr<BrowserHost> host);
    ~LauncherZelvoAPI() override;

    LauncherZelvoAPI(const LauncherZelvoAPI&) = delete;
    LauncherZelvoAPI& operator=(const LauncherZelvoAPI&) = delete;

    // The page passed the origin check: the methods exist and the client runs.
    bool connected() const { return pluginClnt_ != nullptr; }

    // Script method "send": "getPluginVersion" is answered locally with "setPluginVersion";
    // anything else goes to the service, when its data is one JSON value (else logged, not
    // sent).
    void send(const std::string& name, const std::string& data);
    std::string getPluginVersion() const;

    void onDataAvailable(const std::string& text) override;
    // Calls the "onmessage" handler and every "message" listener with the two arguments.
    void fireMessage(const std::string& first, const std::string& second);

    // Lets the client connect (after the 804 is queued, so that it comes first).
    void startLink();

    // Page handlers (retained while held).
    NPObject* onMessageHandler() const { return onMessage_; }
    void setOnMessageHandler(NPObject* handler);
    void addEventListener(const std::string& type, NPObject* listener);
    void removeEventListener(const std::string& type, NPObject* listener);

    // Before the instance goes: stops the client, drops what is queued, lets the handlers go.
    void close();

private:
    LauncherZelvoAPI(std::weak_ptr<LauncherZelvo> plugin, std::shared_ptr<BrowserHost> host);
    void connect();
    static void deliverPending(void* token);
    void deliver();

    std::weak_ptr<LauncherZelvo> plugin_;
    std::shared_ptr<BrowserHost> host_;
    std::unique_ptr<PluginClient> pluginClnt_;
    std::uint64_t id_ = 0;

    std::mutex deliveryMutex_; // the queue, the posting flag and closed_
    std::deque<std::string> pending_;
    bool deliveryScheduled_ = false;
    bool closed_ = false;

    NPObject* onMessage_ = nullptr;
    std::vector<NPObject*> listeners_;
};
