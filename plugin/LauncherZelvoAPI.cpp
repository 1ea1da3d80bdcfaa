/*
 * Carries JSON texts between the page's script and the service client. Outgoing, send() wraps a
 * command and passes it to the client, or answers it on the spot. Incoming, onDataAvailable()
 * queues the text under deliveryMutex_ and posts one call to the main thread, where
 * deliverPending() finds the object by id and deliver() empties the queue into the page's
 * handlers. A null pluginClnt_ marks a refused page until close(), which ends the traffic for good
 * and depends on the order of its steps.
 */
#include "plugin/LauncherZelvoAPI.h"

#include "common/Log.h"
#include "common/OriginPolicy.h"
#include "common/ScopedTrace.h"
#include "plugin/Helper.h"
#include "plugin/PageEnvelope.h"
#include "plugin/PluginClient.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace {

// The script objects that may still receive posted deliveries, by id: a delivery for an id
// that is gone is dropped.
struct LiveObjects
{
    std::mutex mutex;
    std::map<std::uint64_t, std::weak_ptr<LauncherZelvoAPI>> objects;
    std::uint64_t lastId = 0;
};

LiveObjects& liveObjects()
{
    static LiveObjects instance;
    return instance;
}

bool isMessageEvent(const std::string& type)
{
    return type == "message" || type == "onmessage";
}

NPVariant stringVariant(const std::string& text)
{
    // The variant points into text without copying it, so the string must outlive the call that
    // receives the variant.
    NPVariant variant{};
    variant.type = NPVariantType_String;
    variant.value.stringValue.UTF8Characters = text.c_str();
    variant.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
    return variant;
}

} // namespace

std::shared_ptr<LauncherZelvoAPI> LauncherZelvoAPI::create(std::weak_ptr<LauncherZelvo> plugin,
                                                           std::shared_ptr<BrowserHost> host)
{
    std::shared_ptr<LauncherZelvoAPI> api(new LauncherZelvoAPI(std::move(plugin), std::move(host)));
    {
        LiveObjects& live = liveObjects();
        std::lock_guard<std::mutex> lock(live.mutex);
        // Set before connect(), because the id is the token of a posted delivery and texts can
        // arrive once a client exists. Ids count up from 1 and are not reused, so a late delivery
        // cannot reach a newer object.
        api->id_ = ++live.lastId;
        live.objects[api->id_] = api;
    }
    api->connect();
    return api;
}

LauncherZelvoAPI::LauncherZelvoAPI(std::weak_ptr<LauncherZelvo> plugin, std::shared_ptr<BrowserHost> host)
    : LogSource("launcherZelvoAPI")
    , plugin_(std::move(plugin))
    , host_(std::move(host))
{
    LOG_INFO(logger(), "LauncherZelvoAPI::LauncherZelvoAPI");
}

LauncherZelvoAPI::~LauncherZelvoAPI()
{
    ScopedTrace trace(logger(), "LauncherZelvoAPI::~LauncherZelvoAPI");
    close();
}

void LauncherZelvoAPI::connect()
{
    try
    {
        // Judged on this page's own location only: no location, no connection.
        const std::string location = host_->pageLocation();
        std::string folder;
        std::string path;
        Helper::GetPluginPaths(folder, path);
        const common::OriginPolicy policy = Helper::ReadOriginPolicy(folder);
        const bool allowed = Helper::IsDomainAllowed(location, policy);
        LOG_INFO(logger(), "LauncherZelvoAPI::LauncherZelvoAPI, " << Helper::PageOrigin(location) << ", "
                                                                  << (allowed ? "true" : "false"));
        // The catch below takes this, so create() still returns an object, one without a client.
        if (!allowed)
            throw std::runtime_error("invalid domain");
        pluginClnt_ = std::make_unique<PluginClient>(Helper::GetPluginVersion());
        pluginClnt_->setObserver(this);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "LauncherZelvoAPI::LauncherZelvoAPI - std::exeption : " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "LauncherZelvoAPI::LauncherZelvoAPI - exception : unknown");
    }
}

void LauncherZelvoAPI::startLink()
{
    if (pluginClnt_)
        pluginClnt_->enableReconnect();
}

void LauncherZelvoAPI::send(const std::string& name, const std::string& data)
{
    if (!pluginClnt_)
    {
        LOG_ERROR(logger(), "pluginClnt_ is NULL in LauncherZelvoAPI::send");
        return;
    }
    if (name == "getPluginVersion")
    {
        LOG_INFO(logger(), name << " CMD received from WEB: " << data);
        // The answer goes through the queue like a notice, so the page's handler runs after send()
        // has returned.
        onDataAvailable("{\"name\":\"setPluginVersion\",\"data\":{\"version\":\"" + getPluginVersion() + "\"}}");
        return;
    }
    std::string why;
    const std::optional<std::string> envelope = makePageEnvelope(name, data, why);
    if (!envelope)
    {
        LOG_ERROR(logger(), "\"" << name << "\" is not sent: its data is not one JSON value (" << why << ")");
        return;
    }
    pluginClnt_->send(*envelope);
}

std::string LauncherZelvoAPI::getPluginVersion() const
{
    return Helper::GetPluginVersion();
}

void LauncherZelvoAPI::onDataAvailable(const std::string& text)
{
    try
    {
        if (text.empty())
            return;
        LOG_INFO(logger(), "command from [PLUGIN -> WEB] \"" << text << "\"");
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        if (closed_)
        {
            LOG_INFO(logger(), "the page is gone; the message is dropped");
            return;
        }
        pending_.push_back(text);
        // One posted call takes the whole queue: three texts that come before it runs cost one
        // post and arrive in order.
        if (deliveryScheduled_)
            return;
        // When the post is refused, the flag stays false and the text stays queued, so the next
        // text tries again and takes this one along.
        deliveryScheduled_ = host_->postToMainThread(&LauncherZelvoAPI::deliverPending, reinterpret_cast<void*>(id_));
        if (!deliveryScheduled_)
            LOG_ERROR(logger(), "the browser takes no calls for its main thread; the message waits");
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception in LauncherZelvoAPI::onDataAvailable: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception in LauncherZelvoAPI::onDataAvailable");
    }
}

void LauncherZelvoAPI::deliverPending(void* token)
{
    // Declared outside the lock: if this turns out to be the last reference, the destructor's
    // close() needs live.mutex itself. Holding it also keeps the object alive while its handlers
    // run.
    std::shared_ptr<LauncherZelvoAPI> api;
    {
        LiveObjects& live = liveObjects();
        std::lock_guard<std::mutex> lock(live.mutex);
        const auto found = live.objects.find(reinterpret_cast<std::uint64_t>(token));
        if (found != live.objects.end())
            api = found->second.lock();
    }
    if (api)
        api->deliver();
}

void LauncherZelvoAPI::deliver()
{
    std::deque<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        if (closed_)
            return;
        // The queue is taken over under the lock, but the handlers run without it: a handler that
        // calls send() with "getPluginVersion" comes back to onDataAvailable(), which locks the
        // same mutex. With the flag cleared, such a text posts a delivery of its own.
        texts.swap(pending_);
        deliveryScheduled_ = false;
    }
    for (const std::string& text : texts)
        fireMessage("message", text);
}

void LauncherZelvoAPI::fireMessage(const std::string& first, const std::string& second)
{
    try
    {
        std::vector<NPObject*> handlers;
        if (onMessage_ != nullptr)
            handlers.push_back(onMessage_);
        handlers.insert(handlers.end(), listeners_.begin(), listeners_.end());
        // A handler may drop itself or the others while it runs.
        for (NPObject* handler : handlers)
            BrowserHost::retainObject(handler);
        const NPVariant args[2] = {stringVariant(first), stringVariant(second)};
        for (NPObject* handler : handlers)
        {
            // A handler may have led to close(); the rest are then skipped but still released
            // below.
            if (!closed_)
                host_->invokeDefault(handler, args, 2);
        }
        for (NPObject* handler : handlers)
            BrowserHost::releaseObject(handler);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception in LauncherZelvoAPI::fireMessage: " << e.what());
    }
}

void LauncherZelvoAPI::setOnMessageHandler(NPObject* handler)
{
    if (closed_)
        return;
    // The new handler is retained before the old one is released, so setting the same object again
    // cannot free it in between.
    if (handler != nullptr)
        BrowserHost::retainObject(handler);
    if (onMessage_ != nullptr)
        BrowserHost::releaseObject(onMessage_);
    onMessage_ = handler;
}

void LauncherZelvoAPI::addEventListener(const std::string& type, NPObject* listener)
{
    // Duplicates are ignored, so one removeEventListener() is enough. An object that is also the
    // onmessage handler is still called twice, once from each place.
    if (closed_ || listener == nullptr || !isMessageEvent(type)
        || std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end())
        return;
    listeners_.push_back(BrowserHost::retainObject(listener));
}

void LauncherZelvoAPI::removeEventListener(const std::string& type, NPObject* listener)
{
    if (!isMessageEvent(type))
        return;
    const auto found = std::find(listeners_.begin(), listeners_.end(), listener);
    if (found == listeners_.end())
        return;
    listeners_.erase(found);
    BrowserHost::releaseObject(listener);
}

void LauncherZelvoAPI::close()
{
    {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        if (closed_)
            return;
        // Set first and under the lock: from here onDataAvailable() drops what it gets, and a
        // second close(), such as the destructor's, returns at once.
        closed_ = true;
        pending_.clear();
    }
    {
        LiveObjects& live = liveObjects();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.objects.erase(id_);
    }
    // Joins the client's threads: nothing calls onDataAvailable after this.
    if (pluginClnt_)
    {
        // Done without deliveryMutex_: a client thread waiting for that lock in onDataAvailable()
        // could not finish, and the join would hang.
        pluginClnt_.reset();
    }
    if (onMessage_ != nullptr)
        BrowserHost::releaseObject(onMessage_);
    onMessage_ = nullptr;
    for (NPObject* listener : listeners_)
        BrowserHost::releaseObject(listener);
    listeners_.clear();
}
