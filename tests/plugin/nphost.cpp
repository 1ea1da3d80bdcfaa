// nphost: a test peer that plays the browser for the plug-in module. It loads the module
// (dlopen RTLD_NOW | RTLD_LOCAL), offers a full browser table, makes windowless instances
// whose page (window.location.href and the document origin) each command sets, calls the
// script object as a page would, and runs a main loop for the calls the module posts.
//
// Commands, one JSON object a line on standard input; events, one JSON object a line on
// standard output:
//   {"cmd":"init"[, "table":"null"|"short"]}          -> {"event":"init","error":n}
//   {"cmd":"describe"}                                 -> {"event":"describe","mime":..,"name":..,"description":..}
//   {"cmd":"new","id":n[, "location":url][, "origin":o][, "window":false]}
//                                                      -> {"event":"new","id":n,"error":e,"windowless":b}
//   {"cmd":"script","id":n[, "attach":"property"|"listener"|"none"]}
//                                                      -> {"event":"script","id":n,"ok":b}
//   {"cmd":"has","id":n,"method":m}                    -> {"event":"has","id":n,"method":m,"answer":b}
//   {"cmd":"call","id":n,"method":m,"args":[...]}      -> {"event":"call","id":n,"ok":b,"result":..,"exception":..}
//   {"cmd":"destroy","id":n}                           -> {"event":"destroy","id":n,"error":e}
//   {"cmd":"shutdown"}                                 -> {"event":"shutdown","error":e}
//   {"cmd":"quit"}                                     -> exits 0
// The page's handlers report {"event":"message","id":n,"args":[...]}.
//
// It aborts (exit by SIGABRT, the reason on standard error) when the module breaks the rules
// a browser relies on: an NPN_* call off the main thread (but the posted call), any call for
// a destroyed instance, a release of an object that is gone, an object still alive after
// NP_Shutdown (leaked), and any call after NP_Shutdown.
#include "plugin/npapi/NpFunctions.h"

#include <json/json.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// std::endl flushes the reason before abort, which runs no destructors. Being noreturn lets pageOf
// end in a call to it without a return statement.
[[noreturn]] void violation(const std::string& what)
{
    std::cerr << "nphost: VIOLATION: " << what << std::endl;
    std::abort();
}

// Empty indentation keeps the object on one line, as the protocol needs, the mutex keeps lines
// from mixing, and std::endl flushes so that the driver sees the event at once.
void emit(const Json::Value& event)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    static std::mutex outputMutex;
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << Json::writeString(writer, event) << std::endl;
}

struct Page;

// State shared by the browser functions and the commands. postMutex guards posted and the changes
// to destroyed, which posting threads read; the page and object tables belong to the main thread.
struct HostState
{
    std::thread::id mainThread;
    bool shutDown = false;
    std::mutex postMutex;
    std::deque<std::pair<void (*)(void*), void*>> posted;
    int wakeFd = -1;
    std::set<NPObject*> liveObjects;
    // The address of the stored string is the NPIdentifier. The unique_ptr keeps that address
    // fixed, and entries are not removed, so one name gives the same identifier for the whole run.
    std::map<std::string, std::unique_ptr<std::string>> identifiers;
    // Keyed by the address of the page's own instance member. Entries stay after a destroy, so
    // that address cannot be given to a new instance.
    std::map<NPP, std::unique_ptr<Page>> pages;
    std::set<NPP> destroyed;
    // The last exception set on an object, until commandCall clears it before the next call.
    std::map<NPObject*, std::string> exceptions;
} host;

// The address of instance is the handle the module gets, so a Page must not move in memory; the
// table holds it through a unique_ptr.
struct Page
{
    int id = 0;
    NPP_t instance{};
    std::string location;
    std::string origin;
    bool hasWindow = true;
    bool windowless = false;
    // The page owns one reference to each of window, script and handler when they are set;
    // commandDestroy gives them back.
    NPObject* window = nullptr;
    NPObject* script = nullptr;
    NPObject* handler = nullptr;
};

void onMainThread(const char* call)
{
    if (host.shutDown)
        violation(std::string(call) + " after NP_Shutdown");
    if (std::this_thread::get_id() != host.mainThread)
        violation(std::string(call) + " off the main thread");
}

// Aborts for a destroyed handle but returns null for an unknown one, such as a null instance.
// Callers that need the page test for null; the others call it for the check alone.
Page* livePage(NPP instance, const char* call)
{
    if (host.destroyed.count(instance) != 0)
        violation(std::string(call) + " for a destroyed instance");
    const auto found = host.pages.find(instance);
    return found == host.pages.end() ? nullptr : found->second.get();
}

// Looks the pointer up in the set and does not follow it, so even the address of a freed object
// can be tested.
void checkLive(NPObject* object, const char* call)
{
    if (object == nullptr || host.liveObjects.count(object) == 0)
        violation(std::string(call) + " on an object that is gone");
}

std::string identifierName(NPIdentifier identifier)
{
    return identifier != nullptr ? *static_cast<std::string*>(identifier) : std::string();
}

// The variant owns a malloc copy that must end in free, directly or through releaseVariantValue.
// The terminator is stored but not counted: "hi" takes 3 bytes and has length 2.
NPVariant stringVariant(const std::string& text)
{
    NPVariant value{};
    value.type = NPVariantType_String;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    value.value.stringValue.UTF8Characters = copy;
    value.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
    return value;
}

Json::Value variantJson(const NPVariant& value)
{
    switch (value.type)
    {
    case NPVariantType_Bool:
        return value.value.boolValue;
    case NPVariantType_Int32:
        return value.value.intValue;
    case NPVariantType_Double:
        return value.value.doubleValue;
    case NPVariantType_String:
        // Goes by the length and not by a terminator, since a variant string need not have one.
        return std::string(value.value.stringValue.UTF8Characters, value.value.stringValue.UTF8Length);
    case NPVariantType_Object:
        return "[object]";
    // Void and null both become JSON null, so the driver cannot tell them apart.
    default:
        return Json::Value();
    }
}

// --- the browser's functions ---------------------------------------------------------------

void* memAlloc(uint32_t size)
{
    // malloc here and free in memFree match the copies made by utf8FromIdentifier and getValue, so
    // the module can release those through memFree.
    return std::malloc(size);
}
void memFree(void* pointer)
{
    std::free(pointer);
}
uint32_t memFlush(uint32_t)
{
    return 0;
}

NPIdentifier getStringIdentifier(const NPUTF8* name)
{
    onMainThread("NPN_GetStringIdentifier");
    // operator[] makes an empty slot for a new name, which is filled below; a known name returns
    // its existing string.
    std::unique_ptr<std::string>& slot = host.identifiers[name];
    if (!slot)
        slot = std::make_unique<std::string>(name);
    return slot.get();
}

void getStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* identifiers)
{
    for (int32_t i = 0; i < count; ++i)
        identifiers[i] = getStringIdentifier(names[i]);
}

NPIdentifier getIntIdentifier(int32_t)
{
    // Integer identifiers are not modelled: all of them become null, which identifierIsString
    // reports as not a string.
    onMainThread("NPN_GetIntIdentifier");
    return nullptr;
}
bool identifierIsString(NPIdentifier identifier)
{
    onMainThread("NPN_IdentifierIsString");
    return identifier != nullptr;
}

NPUTF8* utf8FromIdentifier(NPIdentifier identifier)
{
    onMainThread("NPN_UTF8FromIdentifier");
    if (identifier == nullptr)
        return nullptr;
    const std::string& name = *static_cast<std::string*>(identifier);
    // The caller owns this copy and frees it with memFree; the identifier's own string stays in
    // the table.
    char* copy = static_cast<char*>(std::malloc(name.size() + 1));
    std::memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

int32_t intFromIdentifier(NPIdentifier)
{
    return 0;
}

// Returns an object with one reference that belongs to the caller. The class and the count are
// written after allocate has run, so allocate need not set them.
NPObject* createObject(NPP instance, NPClass* objectClass)
{
    onMainThread("NPN_CreateObject");
    livePage(instance, "NPN_CreateObject");
    // The malloc branch pairs with std::free in releaseObject, allocate with deallocate. A class
    // that makes larger objects has to supply both.
    NPObject* object = objectClass->allocate != nullptr ? objectClass->allocate(instance, objectClass)
                                                        : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    object->_class = objectClass;
    object->referenceCount = 1;
    host.liveObjects.insert(object);
    return object;
}

NPObject* retainObject(NPObject* object)
{
    onMainThread("NPN_RetainObject");
    checkLive(object, "NPN_RetainObject");
    ++object->referenceCount;
    return object;
}

void releaseObject(NPObject* object)
{
    onMainThread("NPN_ReleaseObject");
    checkLive(object, "NPN_ReleaseObject");
    // Tested before the decrement, because an unsigned count would wrap from 0 to its maximum and
    // the object would seem to be alive.
    if (object->referenceCount == 0)
        violation("NPN_ReleaseObject of an object without references");
    if (--object->referenceCount > 0)
        return;
    // The object leaves the live set before deallocate runs, so a retain or release of it from
    // inside deallocate is already caught.
    host.liveObjects.erase(object);
    if (object->_class->deallocate != nullptr)
        object->_class->deallocate(object);
    else
        std::free(object);
}

void releaseVariantValue(NPVariant* variant)
{
    onMainThread("NPN_ReleaseVariantValue");
    if (variant->type == NPVariantType_String)
        std::free(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
    else if (variant->type == NPVariantType_Object)
        releaseObject(variant->value.objectValue);
    // Resetting the type makes a second release of the same variant do nothing.
    variant->type = NPVariantType_Void;
}

// Forwards to the object's class after the thread, instance and liveness checks. A class without
// the hook gives false, the same answer as a failed call.
bool invoke(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    onMainThread("NPN_Invoke");
    livePage(instance, "NPN_Invoke");
    checkLive(object, "NPN_Invoke");
    return object->_class->invoke != nullptr && object->_class->invoke(object, name, args, count, result);
}

bool invokeDefault(NPP instance, NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    onMainThread("NPN_InvokeDefault");
    livePage(instance, "NPN_InvokeDefault");
    checkLive(object, "NPN_InvokeDefault");
    return object->_class->invokeDefault != nullptr && object->_class->invokeDefault(object, args, count, result);
}

bool getProperty(NPP instance, NPObject* object, NPIdentifier name, NPVariant* result)
{
    onMainThread("NPN_GetProperty");
    livePage(instance, "NPN_GetProperty");
    checkLive(object, "NPN_GetProperty");
    return object->_class->getProperty != nullptr && object->_class->getProperty(object, name, result);
}

bool setProperty(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* value)
{
    onMainThread("NPN_SetProperty");
    livePage(instance, "NPN_SetProperty");
    checkLive(object, "NPN_SetProperty");
    return object->_class->setProperty != nullptr && object->_class->setProperty(object, name, value);
}

bool hasProperty(NPP instance, NPObject* object, NPIdentifier name)
{
    onMainThread("NPN_HasProperty");
    livePage(instance, "NPN_HasProperty");
    return object->_class->hasProperty != nullptr && object->_class->hasProperty(object, name);
}

bool hasMethod(NPP instance, NPObject* object, NPIdentifier name)
{
    onMainThread("NPN_HasMethod");
    livePage(instance, "NPN_HasMethod");
    return object->_class->hasMethod != nullptr && object->_class->hasMethod(object, name);
}

void setException(NPObject* object, const NPUTF8* message)
{
    onMainThread("NPN_SetException");
    // A null message is stored as an empty text, so commandCall still finds an entry and reports
    // that an exception was set.
    host.exceptions[object] = message != nullptr ? message : "";
}

// Answers the few variables modelled here and gives a generic error for the rest. Windowless mode
// is offered and XEmbed is not.
NPError getValue(NPP instance, NPNVariable variable, void* value)
{
    onMainThread("NPN_GetValue");
    Page* page = livePage(instance, "NPN_GetValue");
    switch (variable)
    {
    case NPNVSupportsWindowless:
        *static_cast<NPBool*>(value) = 1;
        return NPERR_NO_ERROR;
    case NPNVSupportsXEmbedBool:
        *static_cast<NPBool*>(value) = 0;
        return NPERR_NO_ERROR;
    case NPNVdocumentOrigin:
    {
        // An empty origin is treated as unknown, so a "new" command without an origin lets a test
        // see how the module copes with this error.
        if (page == nullptr || page->origin.empty())
            return NPERR_GENERIC_ERROR;
        char* copy = static_cast<char*>(std::malloc(page->origin.size() + 1));
        std::memcpy(copy, page->origin.c_str(), page->origin.size() + 1);
        *static_cast<char**>(value) = copy;
        return NPERR_NO_ERROR;
    }
    case NPNVWindowNPObject:
        // The module gets its own reference through retainObject and must release it; otherwise
        // the window object is reported as leaked at shutdown.
        if (page == nullptr || page->window == nullptr)
            return NPERR_GENERIC_ERROR;
        *static_cast<NPObject**>(value) = retainObject(page->window);
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}

// For NPPVpluginWindowBool the flag is the pointer itself: null means false, that is, no window of
// its own. Other variables are accepted and ignored.
NPError setValue(NPP instance, NPPVariable variable, void* value)
{
    onMainThread("NPN_SetValue");
    Page* page = livePage(instance, "NPN_SetValue");
    if (page != nullptr && variable == NPPVpluginWindowBool)
        page->windowless = value == nullptr;
    return NPERR_NO_ERROR;
}

// The module may call this from other threads, so there is no main-thread check. The function is
// queued with its data and runs later in runPosted.
void pluginThreadAsyncCall(NPP instance, void (*function)(void*), void* data)
{
    if (host.shutDown)
        violation("NPN_PluginThreadAsyncCall after NP_Shutdown");
    // commandDestroy marks the instance under the same lock. A post therefore either gets into the
    // queue before the mark or is reported as a violation; nothing falls between.
    std::lock_guard<std::mutex> lock(host.postMutex);
    // The instance table belongs to the main thread; a destroyed handle is known for good.
    if (host.destroyed.count(instance) != 0)
        violation("NPN_PluginThreadAsyncCall for a destroyed instance");
    host.posted.emplace_back(function, data);
    // Raises the eventfd counter, which wakes poll in main. Several writes add up, and one read in
    // runPosted clears them together.
    const uint64_t one = 1;
    (void)!::write(host.wakeFd, &one, sizeof one);
}

const char* userAgent(NPP)
{
    onMainThread("NPN_UserAgent");
    return "nphost/1.0";
}
NPError notSupported3(NPP, const char*, const char*)
{
    return NPERR_GENERIC_ERROR;
}

// --- page objects: window, location and the page's handler ----------------------------------

struct PageObject : NPObject
{
    // A plain pointer without ownership, set by whoever creates the object. It stays valid because
    // page records are kept until the process ends.
    Page* page = nullptr;
    int kind = 0; // 0 window, 1 location, 2 handler
};

// new and delete must stay paired, so pageClass has to name both this function and
// deallocatePageObject. createObject fills in the class and the count afterwards.
NPObject* allocatePageObject(NPP, NPClass*)
{
    return new PageObject();
}
void deallocatePageObject(NPObject* object)
{
    delete static_cast<PageObject*>(object);
}

// Serves just the chain window.location.href: the window answers "location" with an object and
// that object answers "href" with a string. Anything else gives false.
bool pageGetProperty(NPObject* object, NPIdentifier name, NPVariant* result)
{
    auto* self = static_cast<PageObject*>(object);
    const std::string property = identifierName(name);
    if (self->kind == 0 && property == "location")
    {
        // Each read of "location" makes a new object whose single reference goes to the caller
        // inside the result; the page keeps none.
        NPObject* location = createObject(&self->page->instance, object->_class);
        static_cast<PageObject*>(location)->page = self->page;
        static_cast<PageObject*>(location)->kind = 1;
        result->type = NPVariantType_Object;
        result->value.objectValue = location;
        return true;
    }
    if (self->kind == 1 && property == "href")
    {
        *result = stringVariant(self->page->location);
        return true;
    }
    return false;
}

// This is how the page's handler is called: the arguments are turned into JSON and reported as a
// "message" event. Window and location objects refuse the call.
bool pageInvokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    auto* self = static_cast<PageObject*>(object);
    if (self->kind != 2)
        return false;
    Json::Value event;
    event["event"] = "message";
    event["id"] = self->page->id;
    event["args"] = Json::Value(Json::arrayValue);
    for (uint32_t i = 0; i < count; ++i)
        event["args"].append(variantJson(args[i]));
    emit(event);
    result->type = NPVariantType_Void;
    return true;
}

// The entries go by position, in the field order of NPClass. The null hooks make the matching
// browser functions answer false.
NPClass pageClass = {NP_CLASS_STRUCT_VERSION,
                     allocatePageObject,
                     deallocatePageObject,
                     nullptr,
                     nullptr,
                     nullptr,
                     pageInvokeDefault,
                     nullptr,
                     pageGetProperty,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};

// Keeps the address of page, so the page must already be at its final place. The returned
// reference is the caller's to release.
NPObject* makePageObject(Page& page, int kind)
{
    NPObject* object = createObject(&page.instance, &pageClass);
    static_cast<PageObject*>(object)->page = &page;
    static_cast<PageObject*>(object)->kind = kind;
    return object;
}

// --- the module ------------------------------------------------------------------------------

struct Module
{
    void* handle = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    NP_GetMIMEDescriptionFunc mime = nullptr;
    NP_GetValueFunc value = nullptr;
    // Passed to the module by address, so it lives as long as the process and not just during
    // commandInit.
    NPNetscapeFuncs browser{};
    NPPluginFuncs plugin{};
} module;

// The table starts zeroed, so functions that are not set below remain null.
NPNetscapeFuncs browserTable()
{
    NPNetscapeFuncs table{};
    table.size = sizeof(NPNetscapeFuncs);
    // Packs the major version into the high byte: major 1 with minor 2 would give 258.
    table.version = static_cast<uint16_t>((kNpVersionMajor << 8) | kNpVersionMinor);
    table.geturl = notSupported3;
    table.uagent = userAgent;
    table.memalloc = memAlloc;
    table.memfree = memFree;
    table.memflush = memFlush;
    table.getvalue = getValue;
    table.setvalue = setValue;
    table.getstringidentifier = getStringIdentifier;
    table.getstringidentifiers = getStringIdentifiers;
    table.getintidentifier = getIntIdentifier;
    table.identifierisstring = identifierIsString;
    table.utf8fromidentifier = utf8FromIdentifier;
    table.intfromidentifier = intFromIdentifier;
    table.createobject = createObject;
    table.retainobject = retainObject;
    table.releaseobject = releaseObject;
    table.invoke = invoke;
    table.invokeDefault = invokeDefault;
    table.getproperty = getProperty;
    table.setproperty = setProperty;
    table.hasproperty = hasProperty;
    table.hasmethod = hasMethod;
    table.releasevariantvalue = releaseVariantValue;
    table.setexception = setException;
    table.pluginthreadasynccall = pluginThreadAsyncCall;
    return table;
}

void loadModule(const std::string& path)
{
    // RTLD_NOW resolves the module's functions during the load, so a missing one fails here with a
    // message and not in the middle of a test.
    module.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module.handle == nullptr)
        violation(std::string("dlopen: ") + ::dlerror());
    module.initialize = reinterpret_cast<NP_InitializeFunc>(::dlsym(module.handle, "NP_Initialize"));
    module.shutdown = reinterpret_cast<NP_ShutdownFunc>(::dlsym(module.handle, "NP_Shutdown"));
    module.mime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(::dlsym(module.handle, "NP_GetMIMEDescription"));
    module.value = reinterpret_cast<NP_GetValueFunc>(::dlsym(module.handle, "NP_GetValue"));
    if (!module.initialize || !module.shutdown || !module.mime || !module.value)
        violation("the module lacks an entry point");
}

// A linear search, because the table is keyed by handle. Destroyed pages stay in it, so an id
// should not be used twice: the first match in handle order would win.
Page& pageOf(const Json::Value& command)
{
    const int id = command["id"].asInt();
    for (auto& entry : host.pages)
    {
        if (entry.second->id == id)
            return *entry.second;
    }
    violation("no instance " + std::to_string(id));
}

// A string result owns a malloc copy that the caller must free; the other types own nothing.
// Values outside these branches, such as 2.5, arrays and objects, become void.
NPVariant argumentVariant(const Json::Value& value)
{
    NPVariant variant{};
    if (value.isString())
        return stringVariant(value.asString());
    if (value.isBool())
    {
        variant.type = NPVariantType_Bool;
        variant.value.boolValue = value.asBool();
    }
    else if (value.isInt())
    {
        variant.type = NPVariantType_Int32;
        variant.value.intValue = value.asInt();
    }
    else if (value.isNull())
        variant.type = NPVariantType_Null;
    else
        variant.type = NPVariantType_Void;
    return variant;
}

void commandInit(const Json::Value& command)
{
    module.browser = browserTable();
    // The module fills this table during NP_Initialize. It is reset with its size set first, so no
    // entry from an earlier init remains.
    module.plugin = NPPluginFuncs{};
    module.plugin.size = sizeof(NPPluginFuncs);
    const std::string table = command.get("table", "").asString();
    // The size then ends just before pluginthreadasynccall, although the pointer itself is still
    // set. A module has to judge by the size which functions it has been offered.
    if (table == "short")
        module.browser.size = static_cast<uint16_t>(offsetof(NPNetscapeFuncs, pluginthreadasynccall));
    const NPError error = module.initialize(table == "null" ? nullptr : &module.browser, &module.plugin);
    Json::Value event;
    event["event"] = "init";
    event["error"] = error;
    emit(event);
}

void commandDescribe()
{
    const char* name = nullptr;
    const char* description = nullptr;
    // The null instance asks for values of the module as a whole. The strings stay with the module
    // and are not freed here.
    module.value(nullptr, NPPVpluginNameString, &name);
    module.value(nullptr, NPPVpluginDescriptionString, &description);
    Json::Value event;
    event["event"] = "describe";
    event["mime"] = module.mime();
    event["name"] = name != nullptr ? name : "";
    event["description"] = description != nullptr ? description : "";
    emit(event);
}

void commandNew(const Json::Value& command)
{
    auto page = std::make_unique<Page>();
    page->id = command["id"].asInt();
    page->location = command.get("location", "").asString();
    page->origin = command.get("origin", "").asString();
    page->hasWindow = command.get("window", true).asBool();
    // Taken before the unique_ptr is moved into the table. The move leaves the Page where it is,
    // so both the reference and the handle stay valid.
    Page& ref = *page;
    NPP instance = &ref.instance;
    // The page must be registered before newp runs, because the module may ask for the window, the
    // origin or the windowless mode from inside that call.
    host.pages[instance] = std::move(page);
    if (ref.hasWindow)
        ref.window = makePageObject(ref, 0);
    // A writable array, since newp takes the type as a non-const char pointer.
    char mime[] = "application/x-zelvo-plugin";
    const NPError error = module.plugin.newp(mime, instance, NP_EMBED, 0, nullptr, nullptr, nullptr);
    // The window is set only for an instance that was created. After an error the page stays
    // registered, and its window reference is released by a "destroy" command.
    if (error == NPERR_NO_ERROR)
    {
        NPWindow window{};
        window.type = NPWindowTypeDrawable;
        window.width = 1;
        window.height = 1;
        module.plugin.setwindow(instance, &window);
    }
    Json::Value event;
    event["event"] = "new";
    event["id"] = ref.id;
    event["error"] = error;
    // Set by setValue if the module asked for windowless mode during the calls above, so it has to
    // be read after them.
    event["windowless"] = ref.windowless;
    emit(event);
}

void commandScript(const Json::Value& command)
{
    Page& page = pageOf(command);
    NPObject* script = nullptr;
    // The reference that comes with the returned object is kept in page.script without another
    // retain and is released in commandDestroy.
    const NPError error = module.plugin.getvalue(&page.instance, NPPVpluginScriptableNPObject, &script);
    bool ok = error == NPERR_NO_ERROR && script != nullptr;
    if (ok)
    {
        checkLive(script, "the script object");
        page.script = script;
        // The page attaches its handler in the same script turn.
        const std::string attach = command.get("attach", "property").asString();
        if (attach != "none")
        {
            // The page holds the creation reference. A module that wants to keep the handler has
            // to retain it for itself.
            page.handler = makePageObject(page, 2);
            NPVariant handler{};
            handler.type = NPVariantType_Object;
            handler.value.objectValue = page.handler;
            if (attach == "property")
                ok = script->_class->setProperty(script, getStringIdentifier("onmessage"), &handler);
            else
            {
                // Only the first argument owns memory, and it is freed right after the call. The
                // handler variant merely borrows the page's reference and must not be released
                // here.
                NPVariant args[2] = {stringVariant("message"), handler};
                NPVariant result{};
                ok = script->_class->invoke(script, getStringIdentifier("addEventListener"), args, 2, &result);
                std::free(const_cast<NPUTF8*>(args[0].value.stringValue.UTF8Characters));
            }
        }
    }
    Json::Value event;
    event["event"] = "script";
    event["id"] = page.id;
    event["ok"] = ok;
    emit(event);
}

void commandHas(const Json::Value& command)
{
    Page& page = pageOf(command);
    const std::string method = command["method"].asString();
    Json::Value event;
    event["event"] = "has";
    event["id"] = page.id;
    event["method"] = method;
    // Before a "script" command there is no object, and the answer is false; commandCall treats
    // the same state as a violation.
    event["answer"] =
        page.script != nullptr && page.script->_class->hasMethod(page.script, getStringIdentifier(method.c_str()));
    emit(event);
}

// Calls a method as a script would and reports the return flag, the result and an exception if
// there is one. The arguments remain the host's property, so they are freed here after the call.
void commandCall(const Json::Value& command)
{
    Page& page = pageOf(command);
    if (page.script == nullptr)
        violation("call before script");
    std::vector<NPVariant> args;
    for (const Json::Value& value : command["args"])
        args.push_back(argumentVariant(value));
    NPVariant result{};
    result.type = NPVariantType_Void;
    // Without this an exception left by an earlier call would be reported for this one.
    host.exceptions.erase(page.script);
    const std::string method = command["method"].asString();
    const bool ok = page.script->_class->invoke(page.script, getStringIdentifier(method.c_str()), args.data(),
                                                static_cast<uint32_t>(args.size()), &result);
    for (NPVariant& arg : args)
    {
        if (arg.type == NPVariantType_String)
            std::free(const_cast<NPUTF8*>(arg.value.stringValue.UTF8Characters));
    }
    Json::Value event;
    event["event"] = "call";
    event["id"] = page.id;
    event["ok"] = ok;
    // The result is copied into JSON before releaseVariantValue frees its string or drops its
    // object. After a failed call it is neither read nor released.
    if (ok)
        event["result"] = variantJson(result);
    // Looked up whatever the return flag says, so an exception is reported with a successful call
    // too.
    const auto exception = host.exceptions.find(page.script);
    if (exception != host.exceptions.end())
        event["exception"] = exception->second;
    if (ok)
        releaseVariantValue(&result);
    emit(event);
}

// The instance is marked as destroyed at the very end. Browser calls that the module makes during
// destroy, invalidate or deallocate are thus still accepted, and later ones are violations.
void commandDestroy(const Json::Value& command)
{
    Page& page = pageOf(command);
    NPP instance = &page.instance;
    NPSavedData* saved = nullptr;
    const NPError error = module.plugin.destroy(instance, &saved);
    // As a browser does: the page's references go with the instance.
    if (page.script != nullptr)
    {
        // invalidate runs while the page still has its reference, so the object is still there for
        // the call.
        if (page.script->_class->invalidate != nullptr)
            page.script->_class->invalidate(page.script);
        // Drops the page's reference only. If the module keeps one of its own, the object lives on
        // and must be gone by the end of NP_Shutdown.
        releaseObject(page.script);
    }
    if (page.handler != nullptr)
        releaseObject(page.handler);
    if (page.window != nullptr)
        releaseObject(page.window);
    {
        // Threads of the module read this set in pluginThreadAsyncCall, so the insertion needs the
        // lock.
        std::lock_guard<std::mutex> lock(host.postMutex);
        host.destroyed.insert(instance);
    }
    Json::Value event;
    event["event"] = "destroy";
    event["id"] = page.id;
    event["error"] = error;
    // The page record stays (its handle is never reused), so late calls are recognised.
    emit(event);
}

void runPosted()
{
    // The counter is cleared before the queue is emptied. A call posted after the read makes the
    // descriptor readable again, so no wake-up is lost; with the steps swapped, the read could
    // swallow it. The descriptor does not block, so an empty counter is no problem.
    uint64_t count = 0;
    (void)!::read(host.wakeFd, &count, sizeof count);
    for (;;)
    {
        std::pair<void (*)(void*), void*> call;
        {
            // The lock is released before the function runs, so that function may itself post
            // another call. The loop picks that one up as well.
            std::lock_guard<std::mutex> lock(host.postMutex);
            if (host.posted.empty())
                return;
            call = host.posted.front();
            host.posted.pop_front();
        }
        // Run even when its instance is gone since: the module must drop such calls itself.
        call.first(call.second);
    }
}

// Calls still queued run first, while the module is in working order. The flag is set only after
// NP_Shutdown returns, so browser calls made inside it are allowed.
void commandShutdown()
{
    runPosted();
    const NPError error = module.shutdown();
    host.shutDown = true;
    // Window and handler objects count too, so the instances must be destroyed before this
    // command.
    if (!host.liveObjects.empty())
        violation(std::to_string(host.liveObjects.size()) + " objects still alive after NP_Shutdown (leaked)");
    Json::Value event;
    event["event"] = "shutdown";
    event["error"] = error;
    emit(event);
}

// Returns false for "quit" alone, which ends main. Bad JSON and unknown names abort; an object
// without "cmd" yields an empty name and ends the same way.
bool handle(const std::string& line)
{
    Json::Value command;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(line.data(), line.data() + line.size(), &command, &errors))
        violation("bad command: " + line);
    const std::string name = command["cmd"].asString();
    if (name == "init")
        commandInit(command);
    else if (name == "describe")
        commandDescribe();
    else if (name == "new")
        commandNew(command);
    else if (name == "script")
        commandScript(command);
    else if (name == "has")
        commandHas(command);
    else if (name == "call")
        commandCall(command);
    else if (name == "destroy")
        commandDestroy(command);
    else if (name == "shutdown")
        commandShutdown();
    else if (name == "quit")
        return false;
    else
        violation("unknown command " + name);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: nphost <module>" << std::endl;
        return 2;
    }
    // The thread and the wake descriptor are set before the module is loaded, since the thread
    // check and posted calls depend on them.
    host.mainThread = std::this_thread::get_id();
    host.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    loadModule(argv[1]);
    std::string buffer;
    for (;;)
    {
        pollfd fds[2] = {{0, POLLIN, 0}, {host.wakeFd, POLLIN, 0}};
        // A failed poll, for instance one interrupted by a signal, is simply tried again.
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Posted calls go ahead of newly read commands, as in a browser's event loop where queued
        // work has its turn between scripts.
        if (fds[1].revents & POLLIN)
            runPosted();
        // A hang-up is handled like input, so that what the driver still sent is read first; the
        // read then returns 0 and the host exits.
        if (fds[0].revents & (POLLIN | POLLHUP))
        {
            char chunk[4096];
            const ssize_t got = ::read(0, chunk, sizeof chunk);
            if (got <= 0)
                return 0;
            // One read may end in the middle of a command or hold several. With "a\nb" the line
            // "a" is handled and "b" waits in buffer for its newline.
            buffer.append(chunk, static_cast<std::size_t>(got));
            std::string::size_type end;
            while ((end = buffer.find('\n')) != std::string::npos)
            {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (!line.empty() && !handle(line))
                    return 0;
            }
        }
    }
}
