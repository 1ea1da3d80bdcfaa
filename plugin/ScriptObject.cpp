/*
 * Bridges script calls from a page to a LauncherZelvoAPI through a static table of NPClass
 * callbacks. createScriptObject has the browser make an object of that class and then puts the
 * shared api into it; the callbacks get it back from the NPObject they are handed. Names arrive as
 * identifiers and are compared as text, arguments are checked by variant type, and a refused
 * method call ends in a script exception. The object shares ownership of the api, so the api lives
 * at least as long as the browser keeps the object.
 */
#include "plugin/ScriptObject.h"

#include "common/Log.h"
#include "plugin/BrowserHost.h"
#include "plugin/LauncherZelvoAPI.h"

#include <Poco/Logger.h>

#include <exception>
#include <string>

namespace {

// The browser knows only the NPObject part. The pointer is empty until createScriptObject fills
// it, so callbacks test it before use.
struct ScriptObject : NPObject
{
    std::shared_ptr<LauncherZelvoAPI> api;
};

std::shared_ptr<LauncherZelvoAPI> apiOf(NPObject* object)
{
    return object != nullptr ? static_cast<ScriptObject*>(object)->api : nullptr;
}

bool isText(const NPVariant& value)
{
    return value.type == NPVariantType_String;
}

// Call only after isText: for other types the union holds something else. The length is passed
// along because an NPString need not end in a zero byte.
std::string textOf(const NPVariant& value)
{
    return std::string(value.value.stringValue.UTF8Characters, value.value.stringValue.UTF8Length);
}

bool isObject(const NPVariant& value)
{
    return value.type == NPVariantType_Object && value.value.objectValue != nullptr;
}

bool fail(NPObject* object, const std::string& message)
{
    BrowserHost::setException(object, message);
    return false;
}

// Methods of the object as the page sees it.
bool isOwnMethod(const std::string& name)
{
    return name == "send" || name == "getPluginVersion";
}

bool isListenerMethod(const std::string& name)
{
    return name == "addEventListener" || name == "removeEventListener";
}

NPObject* allocate(NPP, NPClass*)
{
    return new ScriptObject();
}

void deallocate(NPObject* object)
{
    // NPObject has no virtual destructor; the cast back is what lets the shared pointer's
    // destructor run and give up the api.
    delete static_cast<ScriptObject*>(object);
}

void invalidate(NPObject*)
{
}

bool hasMethod(NPObject* object, NPIdentifier name)
{
    const std::shared_ptr<LauncherZelvoAPI> api = apiOf(object);
    const std::string text = BrowserHost::identifierText(name);
    // Listener methods are offered even while connected() is false, so a page can subscribe early;
    // the answer for the other two follows the state at the time of the call.
    return api && ((isOwnMethod(text) && api->connected()) || isListenerMethod(text));
}

bool invokeSend(NPObject* object, LauncherZelvoAPI& api, const NPVariant* args, uint32_t count)
{
    if (count != 2 || !isText(args[0]) || !isText(args[1]))
        return fail(object, "send expects two texts: the name and the data");
    api.send(textOf(args[0]), textOf(args[1]));
    return true;
}

bool invokeListener(NPObject* object, LauncherZelvoAPI& api, bool add, const NPVariant* args, uint32_t count)
{
    // The count is tested first, so missing arguments are never read. Unlike send, which wants
    // exactly two, further arguments are accepted and ignored, such as a third one in the style of
    // the DOM call.
    if (count < 2 || !isText(args[0]) || !isObject(args[1]))
        return fail(object, "an event type and a function are expected");
    if (add)
        api.addEventListener(textOf(args[0]), args[1].value.objectValue);
    else
        api.removeEventListener(textOf(args[0]), args[1].value.objectValue);
    return true;
}

bool invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    try
    {
        const std::shared_ptr<LauncherZelvoAPI> api = apiOf(object);
        const std::string method = BrowserHost::identifierText(name);
        // Past this test the name is one of the four known ones, which is why the last return can
        // treat whatever is not addEventListener as a removal.
        if (!api || !hasMethod(object, name))
            return fail(object, "no method " + method);
        // Void reaches the script as undefined; it stays the result unless getPluginVersion puts
        // its string there.
        result->type = NPVariantType_Void;
        if (method == "send")
            return invokeSend(object, *api, args, count);
        if (method == "getPluginVersion")
            return BrowserHost::stringResult(api->getPluginVersion(), result);
        return invokeListener(object, *api, method == "addEventListener", args, count);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(Poco::Logger::get("launcherZelvoAPI"), "exception: " << e.what());
        return fail(object, e.what());
    }
}

bool invokeDefault(NPObject*, const NPVariant*, uint32_t, NPVariant*)
{
    return false;
}

bool hasProperty(NPObject* object, NPIdentifier name)
{
    return apiOf(object) && BrowserHost::identifierText(name) == "onmessage";
}

bool getProperty(NPObject* object, NPIdentifier name, NPVariant* result)
{
    const std::shared_ptr<LauncherZelvoAPI> api = apiOf(object);
    if (!api || BrowserHost::identifierText(name) != "onmessage")
        return false;
    NPObject* handler = api->onMessageHandler();
    if (handler == nullptr)
    {
        result->type = NPVariantType_Null;
        return true;
    }
    result->type = NPVariantType_Object;
    // The receiver of a result variant releases it, so the handler needs a reference of its own
    // here or the stored one would be used up.
    result->value.objectValue = BrowserHost::retainObject(handler);
    return true;
}

bool setProperty(NPObject* object, NPIdentifier name, const NPVariant* value)
{
    const std::shared_ptr<LauncherZelvoAPI> api = apiOf(object);
    if (!api || BrowserHost::identifierText(name) != "onmessage")
        return false;
    // A value that is not an object, such as null or 5, clears the handler and still counts as a
    // successful assignment.
    api->setOnMessageHandler(isObject(*value) ? value->value.objectValue : nullptr);
    return true;
}

bool removeProperty(NPObject*, NPIdentifier)
{
    return false;
}

NPClass scriptClass = {NP_CLASS_STRUCT_VERSION,
                       allocate,
                       deallocate,
                       invalidate,
                       hasMethod,
                       invoke,
                       invokeDefault,
                       hasProperty,
                       getProperty,
                       setProperty,
                       removeProperty,
                       nullptr,
                       nullptr};

} // namespace

NPObject* createScriptObject(const BrowserHost& host, std::shared_ptr<LauncherZelvoAPI> api)
{
    NPObject* object = host.createObject(&scriptClass);
    if (object != nullptr)
        static_cast<ScriptObject*>(object)->api = std::move(api);
    return object;
}
