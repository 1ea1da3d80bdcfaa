/*
 * Forwards requests to function pointers in one process-wide copy of the browser's table, and does
 * nothing or answers false, null or an empty text when the table or the entry is absent. install()
 * has to run first, on the thread that is to count as the main one, and clear() ends the table's
 * use. Most wrappers fetch the table through mainThreadTable and use it without the lock;
 * postToMainThread, open to other threads, holds the mutex through its call.
 */
#include "plugin/BrowserHost.h"

#include "common/Log.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// installed is atomic because it is read without the mutex. mainThread is a plain value: install()
// writes it before it sets installed, and readers look at installed first.
struct BrowserTable
{
    std::mutex mutex; // the table against NP_Shutdown while another thread posts
    NPNetscapeFuncs table{};
    std::size_t size = 0;
    std::atomic<bool> installed{false};
    std::thread::id mainThread;
};

BrowserTable& browser()
{
    static BrowserTable instance;
    return instance;
}

Poco::Logger& hostLogger()
{
    return Poco::Logger::get("BrowserHost");
}

// The table for a call on the main thread, or null (logged) when there is none or the
// caller is on another thread.
const NPNetscapeFuncs* mainThreadTable(const char* call)
{
    BrowserTable& state = browser();
    // Having no table is answered silently; only a call from the wrong thread is logged.
    if (!state.installed)
        return nullptr;
    if (std::this_thread::get_id() != state.mainThread)
    {
        LOG_ERROR(hostLogger(), call << " refused off the browser's main thread");
        return nullptr;
    }
    return &state.table;
}

// An NPString carries its length and need not end in a null, so the text is built from both
// fields. A variant that is not a string gives an empty text.
std::string variantText(const NPVariant& value)
{
    if (value.type != NPVariantType_String || value.value.stringValue.UTF8Characters == nullptr)
        return std::string();
    return std::string(value.value.stringValue.UTF8Characters, value.value.stringValue.UTF8Length);
}

} // namespace

void BrowserHost::install(const NPNetscapeFuncs& table)
{
    BrowserTable& state = browser();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Cleared first so that entries beyond the browser's own size stay null, which is what the
    // wrappers test before a call. A browser table of 200 bytes fills the first 200 here; one
    // larger than this struct is cut to the struct's size.
    state.table = NPNetscapeFuncs{};
    state.size = std::min<std::size_t>(table.size, sizeof(NPNetscapeFuncs));
    std::memcpy(&state.table, &table, state.size);
    state.mainThread = std::this_thread::get_id();
    // Set last: a thread that reads true must already find the table and mainThread in place.
    state.installed = true;
}

void BrowserHost::clear()
{
    BrowserTable& state = browser();
    // Waits for a post in progress to leave the browser's function; later posts then see installed
    // false and answer false.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.installed = false;
    state.table = NPNetscapeFuncs{};
}

bool BrowserHost::installed()
{
    return browser().installed;
}

bool BrowserHost::onMainThread()
{
    return browser().installed && std::this_thread::get_id() == browser().mainThread;
}

bool BrowserHost::postToMainThread(void (*function)(void*), void* data) const
{
    BrowserTable& state = browser();
    // Held across the call, so clear() cannot empty the table between the test and the use. The
    // mutex is not recursive: if function may post again, the browser has to queue it, not run it
    // inside this call.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.installed || state.table.pluginthreadasynccall == nullptr)
        return false;
    state.table.pluginthreadasynccall(instance_, function, data);
    return true;
}

std::string BrowserHost::pageLocation() const
{
    const std::string origin = documentOrigin();
    return origin.empty() ? windowLocation() : origin;
}

std::string BrowserHost::documentOrigin() const
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_GetValue");
    if (table == nullptr || table->getvalue == nullptr)
        return std::string();
    char* origin = nullptr;
    if (table->getvalue(instance_, NPNVdocumentOrigin, &origin) != NPERR_NO_ERROR || origin == nullptr)
        return std::string();
    // The characters are browser memory, so they are copied before memfree takes them back.
    std::string text(origin);
    if (table->memfree != nullptr)
        table->memfree(origin);
    return text;
}

std::string BrowserHost::windowLocation() const
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_GetValue");
    if (table == nullptr || table->getvalue == nullptr || table->getproperty == nullptr)
        return std::string();
    NPObject* window = nullptr;
    // A window obtained this way comes with a reference of its own, so every path after this point
    // has to reach releaseObject.
    if (table->getvalue(instance_, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || window == nullptr)
        return std::string();
    std::string href;
    NPVariant location{};
    if (table->getproperty(instance_, window, identifier("location"), &location))
    {
        if (location.type == NPVariantType_Object && location.value.objectValue != nullptr)
        {
            NPVariant text{};
            if (table->getproperty(instance_, location.value.objectValue, identifier("href"), &text))
            {
                // Copied before the release, which frees the characters text points at.
                href = variantText(text);
                releaseVariantValue(&text);
            }
        }
        releaseVariantValue(&location);
    }
    releaseObject(window);
    return href;
}

void BrowserHost::setWindowless() const
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_SetValue");
    // The browser reads this value from the pointer itself, not from memory behind it: null means
    // false, no window.
    if (table != nullptr && table->setvalue != nullptr)
        table->setvalue(instance_, NPPVpluginWindowBool, nullptr);
}

NPObject* BrowserHost::createObject(NPClass* objectClass) const
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_CreateObject");
    return table != nullptr && table->createobject != nullptr ? table->createobject(instance_, objectClass) : nullptr;
}

NPObject* BrowserHost::retainObject(NPObject* object)
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_RetainObject");
    if (table == nullptr || table->retainobject == nullptr || object == nullptr)
        return nullptr;
    return table->retainobject(object);
}

void BrowserHost::releaseObject(NPObject* object)
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_ReleaseObject");
    if (table != nullptr && table->releaseobject != nullptr && object != nullptr)
        table->releaseobject(object);
}

void BrowserHost::releaseVariantValue(NPVariant* variant)
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_ReleaseVariantValue");
    if (table != nullptr && table->releasevariantvalue != nullptr)
        table->releasevariantvalue(variant);
}

void BrowserHost::setException(NPObject* object, const std::string& message)
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_SetException");
    if (table != nullptr && table->setexception != nullptr)
        table->setexception(object, message.c_str());
}

NPIdentifier BrowserHost::identifier(const char* name)
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_GetStringIdentifier");
    return table != nullptr && table->getstringidentifier != nullptr ? table->getstringidentifier(name) : nullptr;
}

std::string BrowserHost::identifierText(NPIdentifier identifier)
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_UTF8FromIdentifier");
    if (table == nullptr || table->identifierisstring == nullptr || table->utf8fromidentifier == nullptr
        || !table->identifierisstring(identifier))
        return std::string();
    NPUTF8* text = table->utf8fromidentifier(identifier);
    if (text == nullptr)
        return std::string();
    std::string copy(text);
    if (table->memfree != nullptr)
        table->memfree(text);
    return copy;
}

bool BrowserHost::stringResult(const std::string& text, NPVariant* result)
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_MemAlloc");
    if (table == nullptr || table->memalloc == nullptr || result == nullptr)
        return false;
    // Whoever releases the result frees the characters with the browser's allocator, so they must
    // come from memalloc. The extra byte holds the null and is not part of the length: "abc" takes
    // 4 bytes and reports 3.
    char* copy = static_cast<char*>(table->memalloc(static_cast<uint32_t>(text.size() + 1)));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = copy;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
    return true;
}

bool BrowserHost::invokeDefault(NPObject* function, const NPVariant* args, uint32_t count) const
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_InvokeDefault");
    if (table == nullptr || table->invokeDefault == nullptr || function == nullptr)
        return false;
    NPVariant result{};
    result.type = NPVariantType_Void;
    // The script's answer is dropped, but it may hold a string or an object reference, so it is
    // released; result means something only when the call succeeded.
    const bool called = table->invokeDefault(instance_, function, args, count, &result);
    if (called)
        releaseVariantValue(&result);
    return called;
}

bool BrowserHost::invoke(NPObject* object, const char* method, const NPVariant* args, uint32_t count) const
{
    const NPNetscapeFuncs* table = mainThreadTable("NPN_Invoke");
    if (table == nullptr || table->invoke == nullptr || object == nullptr)
        return false;
    NPVariant result{};
    result.type = NPVariantType_Void;
    const bool called = table->invoke(instance_, object, identifier(method), args, count, &result);
    if (called)
        releaseVariantValue(&result);
    return called;
}
