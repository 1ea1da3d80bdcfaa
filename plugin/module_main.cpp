// The module's entry points: what a browser calls by name (NP_GetMIMEDescription, NP_GetValue,
// NP_Initialize, NP_Shutdown), the instance functions it finds in the table NP_Initialize
// fills, and the registration calls. Nothing else is exported (nppluginzelvo.map).
// All of them run on the browser's main thread; none lets an exception out.
#include "common/Log.h"
#include "plugin/BrowserHost.h"
#include "plugin/Helper.h"
#include "plugin/LauncherZelvo.h"
#include "plugin/PluginFactory.h"
#include "plugin/Registration.h"
#include "plugin/npapi/NpFunctions.h"

#include <Poco/Logger.h>

#include <map>
#include <memory>

namespace {

// The form is type:extensions:description. The empty middle part means that no file extension is
// claimed, so only the MIME type selects the plug-in.
const char kMimeDescription[] = "application/x-zelvo-plugin::zelvo browser plugin;";
const char kPluginName[] = "zelvo browser plugin";

// The plug-in objects of the living instances.
std::map<NPP, std::shared_ptr<LauncherZelvo>>& instances()
{
    static std::map<NPP, std::shared_ptr<LauncherZelvo>> objects;
    return objects;
}

Poco::Logger& entryLogger()
{
    return Poco::Logger::get("LauncherZelvo");
}

// Runs the body of an entry point and turns an exception into NPERR_GENERIC_ERROR after logging it
// under the given name. The callers are browser code behind C function pointers, through which an
// exception must not pass.
template<class Function>
NPError guarded(const char* what, Function function)
{
    try
    {
        return function();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(entryLogger(), what << ": exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(entryLogger(), what << ": unknown exception");
    }
    return NPERR_GENERIC_ERROR;
}

// Builds the plug-in object and its host for a new instance. The map entry is made last, so a
// throw in an earlier step leaves no half-built instance for the other functions to find.
NPError newInstance(NPMIMEType type, NPP instance, uint16_t, int16_t, char**, char**, NPSavedData*)
{
    if (instance == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    return guarded("NPP_New", [&] {
        std::shared_ptr<LauncherZelvo> plugin = pluginFactoryInstance()->makePlugin(type != nullptr ? type : "");
        auto host = std::make_shared<BrowserHost>(instance);
        plugin->setHost(host);
        // A browser expects the windowless choice while NPP_New is still running, so it cannot be
        // put off to a later call.
        if (LauncherZelvo::isWindowless())
            host->setWindowless();
        instances()[instance] = plugin;
        return NPERR_NO_ERROR;
    });
}

NPError destroyInstance(NPP instance, NPSavedData** save)
{
    // Nothing is saved for a later instance; the null keeps the browser from reading an unset
    // pointer.
    if (save != nullptr)
        *save = nullptr;
    const auto found = instances().find(instance);
    if (found == instances().end())
        return NPERR_INVALID_INSTANCE_ERROR;
    return guarded("NPP_Destroy", [&] {
        // The object is taken out of the map before shutdown, so a call that comes in for this
        // instance meanwhile is answered as unknown. The local pointer keeps the object alive
        // until shutdown has returned.
        std::shared_ptr<LauncherZelvo> plugin = std::move(found->second);
        instances().erase(found);
        plugin->shutdown();
        return NPERR_NO_ERROR;
    });
}

NPError setWindow(NPP instance, NPWindow*)
{
    return instances().count(instance) != 0 ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

NPError newStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t* type)
{
    if (type != nullptr)
        *type = 1; // NP_NORMAL: the bytes are read and dropped
    return NPERR_NO_ERROR;
}

NPError destroyStream(NPP, NPStream*, NPReason)
{
    return NPERR_NO_ERROR;
}

void streamAsFile(NPP, NPStream*, const char*)
{
}

int32_t writeReady(NPP, NPStream*)
{
    // A large constant, 268435455 bytes, so the browser need not hold stream data back.
    return 0x0fffffff;
}

int32_t write(NPP, NPStream*, int32_t, int32_t length, void*)
{
    // Reporting the full length tells the browser that the bytes were consumed; a smaller number
    // would make it offer the rest again.
    return length;
}

void print(NPP, NPPrint*)
{
}

int16_t handleEvent(NPP instance, void*)
{
    const auto found = instances().find(instance);
    // 1 means handled, 0 leaves the event to the browser. The lookup comes first, so an unknown
    // instance gives 0 without touching the end iterator.
    return found != instances().end() && found->second->dispatchPluginEvent(LauncherZelvo::Event::Other) ? 1 : 0;
}

void urlNotify(NPP, const char*, NPReason, void*)
{
}

// What value points to depends on the variable: a string pointer, an NPBool or an NPObject
// pointer. Each case must write exactly that type, as the browser set aside room for no other.
NPError getValue(NPP instance, NPPVariable variable, void* value)
{
    if (value == nullptr)
        return NPERR_INVALID_PARAM;
    // The lambda's return type is deduced, so its return statements must all have one type; here
    // they are all enumerators of the same enum.
    return guarded("NPP_GetValue", [&] {
        switch (variable)
        {
        case NPPVpluginNameString:
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = kPluginName;
            return NPERR_NO_ERROR;
        case NPPVpluginWindowBool:
        case NPPVpluginNeedsXEmbed:
            *static_cast<NPBool*>(value) = 0;
            return NPERR_NO_ERROR;
        case NPPVpluginScriptableNPObject:
        {
            const auto found = instances().find(instance);
            if (found == instances().end())
                return NPERR_INVALID_INSTANCE_ERROR;
            // The pointer is passed on as scriptableObject gave it, with no reference added here.
            // A null is stored as well, but reported as an error.
            NPObject* object = found->second->scriptableObject();
            *static_cast<NPObject**>(value) = object;
            return object != nullptr ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
        }
        default:
            return NPERR_GENERIC_ERROR;
        }
    });
}

NPError setValue(NPP, NPNVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}

// Writes the entries up to setvalue and nothing behind it, which is the room that
// kNeededPluginTableSize makes sure of. A later entry filled here would need that constant raised
// too.
void fillPluginTable(NPPluginFuncs& table)
{
    // Major number in the high byte, minor in the low one: (0 << 8) | 27 gives 27.
    table.version = static_cast<uint16_t>((kNpVersionMajor << 8) | kNpVersionMinor);
    table.newp = newInstance;
    table.destroy = destroyInstance;
    table.setwindow = setWindow;
    table.newstream = newStream;
    table.destroystream = destroyStream;
    table.asfile = streamAsFile;
    table.writeready = writeReady;
    table.write = write;
    table.print = print;
    table.event = handleEvent;
    table.urlnotify = urlNotify;
    table.javaClass = nullptr;
    table.getvalue = getValue;
    table.setvalue = setValue;
}

std::string modulePath()
{
    std::string folder;
    std::string path;
    Helper::GetPluginPaths(folder, path);
    return path;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) const char* NP_GetMIMEDescription(void)
{
    return kMimeDescription;
}

// Answers without an instance, so only the name and description are served, both with the same
// text; other variables need NPP_GetValue.
__attribute__((visibility("default"))) NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
    if (value == nullptr)
        return NPERR_INVALID_PARAM;
    if (variable != NPPVpluginNameString && variable != NPPVpluginDescriptionString)
        return NPERR_INVALID_PARAM;
    *static_cast<const char**>(value) = kPluginName;
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* plugin)
{
    if (browser == nullptr || plugin == nullptr)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // Only a higher major number is refused: version 27 gives 0 and passes, 256 gives 1 and fails.
    if ((browser->version >> 8) > kNpVersionMajor)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // The sizes must be checked before the next test, because pluginthreadasynccall may be read
    // only once the table is known to reach that far.
    if (browser->size < kNeededBrowserTableSize || plugin->size < kNeededPluginTableSize)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // Both are needed: a browser can report a minor number of 19 or more and still leave the
    // pointer null.
    if ((browser->version & 0xff) < kNpVersionWithAsyncCall || browser->pluginthreadasynccall == nullptr)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    return guarded("NP_Initialize", [&] {
        // The browser's functions go in first, so they are in place before the module is
        // initialized and before an instance can be created.
        BrowserHost::install(*browser);
        fillPluginTable(*plugin);
        pluginFactoryInstance()->initializeModule();
        return NPERR_NO_ERROR;
    });
}

__attribute__((visibility("default"))) NPError NP_Shutdown(void)
{
    return guarded("NP_Shutdown", [] {
        // A browser destroys every instance first; whatever is left goes now, threads joined.
        while (!instances().empty())
        {
            // The first entry is looked up afresh on every round, so no iterator is kept across
            // shutdown, and the entry is gone before shutdown runs.
            std::shared_ptr<LauncherZelvo> plugin = std::move(instances().begin()->second);
            instances().erase(instances().begin());
            plugin->shutdown();
        }
        pluginFactoryInstance()->shutdownModule();
        // Cleared last, after the instances and the module have been shut down, so the browser's
        // functions stay installed during both.
        BrowserHost::clear();
        return NPERR_NO_ERROR;
    });
}

__attribute__((visibility("default"))) long DllRegisterServer(void)
{
    return Registration::registerModule(modulePath());
}

__attribute__((visibility("default"))) long DllUnregisterServer(void)
{
    return Registration::unregisterModule(modulePath());
}

} // extern "C"
