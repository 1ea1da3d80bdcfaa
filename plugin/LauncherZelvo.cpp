/*
 * Ties the browser's plug-in element to its script object and runs the module's start-up and
 * shut-down. The first successful scriptableObject() call builds a LauncherZelvoAPI and wraps it
 * for the browser; later calls hand out the same object with one more reference. shutdown() undoes
 * this, and when the destructor calls it again it finds nothing left to release. One LogMonitor
 * serves the whole module, so initializeModule() and shutdownModule() work on process-wide state
 * and not on an instance.
 */
#include "plugin/LauncherZelvo.h"

#include "common/ExceptionText.h"
#include "common/Log.h"
#include "common/Logging.h"
#include "common/PageNotices.h"
#include "platform/Paths.h"
#include "plugin/Helper.h"
#include "plugin/LauncherZelvoAPI.h"
#include "plugin/LogMonitor.h"
#include "plugin/ScriptObject.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <unistd.h>

namespace {

std::unique_ptr<LogMonitor>& logMonitor()
{
    static std::unique_ptr<LogMonitor> monitor;
    return monitor;
}

Poco::Logger& moduleLogger()
{
    return Poco::Logger::get("LauncherZelvo");
}

} // namespace

LauncherZelvo::LauncherZelvo(std::string mimeType) : LogSource("LauncherZelvo"), mimeType_(std::move(mimeType))
{
}

LauncherZelvo::~LauncherZelvo()
{
    shutdown();
}

void LauncherZelvo::initializeModule()
{
    common::initLogging(common::Plugin, "_" + std::to_string(::getpid()), common::kLogPattern);
    const std::string version = Helper::GetPluginVersion();
    LOG_INFO(moduleLogger(), "--- plugin module loaded -----------------------------------");
    LOG_INFO(moduleLogger(), "plugin version : " << version);
    if (logMonitor())
        return;
    try
    {
        auto monitor = std::make_unique<LogMonitor>();
        monitor->start(platform::hostPath(common::getLogDirectory(common::Plugin)));
        // Stored after start() has returned: when the thread cannot be started, the local monitor
        // is destroyed, logMonitor() stays null and a later call tries again.
        logMonitor() = std::move(monitor);
    }
    catch (...)
    {
        LOG_ERROR(moduleLogger(), common::currentExceptionText({"", "std::exception: ", "unknown exception"}));
    }
}

void LauncherZelvo::shutdownModule()
{
    if (logMonitor())
    {
        logMonitor()->stop();
        logMonitor().reset();
    }
    LOG_INFO(moduleLogger(), "--- plugin module unloaded ---------------------------------");
}

std::shared_ptr<LauncherZelvoAPI> LauncherZelvo::makeScriptObject()
{
    // The API gets a weak pointer back, since api_ owns it strongly and two strong pointers would
    // keep both objects alive.
    std::shared_ptr<LauncherZelvoAPI> api = LauncherZelvoAPI::create(weak_from_this(), host_);
    api->onDataAvailable(common::pageNoticeText(common::PageNotice::PluginIsUp));
    api->startLink();
    return api;
}

NPObject* LauncherZelvo::scriptableObject()
{
    if (scriptObject_ == nullptr && host_)
    {
        api_ = makeScriptObject();
        scriptObject_ = createScriptObject(*host_, api_);
        if (scriptObject_ == nullptr)
        {
            LOG_ERROR(logger(), "the browser made no script object");
            return nullptr;
        }
    }
    return BrowserHost::retainObject(scriptObject_);
}

bool LauncherZelvo::dispatchPluginEvent(Event event)
{
    switch (event)
    {
    case Event::MouseDown:
        return onMouseDown();
    case Event::MouseUp:
        return onMouseUp();
    case Event::MouseMove:
        return onMouseMove();
    case Event::WindowAttached:
        return handleAttached();
    case Event::WindowDetached:
        return handleDetached();
    case Event::Other:
        break;
    }
    return false;
}

void LauncherZelvo::shutdown()
{
    // Closed before the release, because the page may still hold its own references to the script
    // object after this.
    if (api_)
        api_->close();
    api_.reset();
    if (scriptObject_ != nullptr)
        BrowserHost::releaseObject(scriptObject_);
    scriptObject_ = nullptr;
}
