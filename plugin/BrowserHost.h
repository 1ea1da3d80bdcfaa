// The browser as this module sees it: the browser's function table, kept once per process by
// NP_Initialize, and one instance's handle. Every call into the browser but postToMainThread
// belongs on the browser's main thread (the thread that called NP_Initialize); the others are
// refused elsewhere with a logged error, never made.
//
// Threads: postToMainThread from any thread; everything else on the main thread.
#pragma once

#include "plugin/npapi/NpFunctions.h"

#include <string>

class BrowserHost
{
public:
    // The table and the main thread, at NP_Initialize; clear() at NP_Shutdown.
    static void install(const NPNetscapeFuncs& table);
    static void clear();
    static bool installed();
    static bool onMainThread();

    explicit BrowserHost(NPP instance) : instance_(instance) {}

    NPP instance() const { return instance_; }

    // Queues function(data) for the main thread; false when the browser is gone or has no
    // such call.
    bool postToMainThread(void (*function)(void*), void* data) const;

    // Where the page comes from: the document's origin when the browser tells it, else
    // window.location.href; "" when there is no window or no text.
    std::string pageLocation() const;

    // Tells the browser the instance draws into the page's drawable, with no window of its own.
    void setWindowless() const;

    // Thin wrappers over the table; each answers "nothing" off the main thread.
    NPObject* createObject(NPClass* objectClass) const;
    static NPObject* retainObject(NPObject* object);
    static void releaseObject(NPObject* object);
    static void releaseVariantValue(NPVariant* variant);
    static void setException(NPObject* object, const std::string& message);
    static NPIdentifier identifier(const char* name);
    // The identifier's text; "" for an integer identifier.
    static std::string identifierText(NPIdentifier identifier);
    // A copy of the text in browser memory, as results of script calls must be.
    static bool stringResult(const std::string& text, NPVariant* result);
    bool invokeDefault(NPObject* function, const NPVariant* args, uint32_t count) const;
    bool invoke(NPObject* object, const char* method, const NPVariant* args, uint32_t count) const;

private:
    std::string documentOrigin() const;
    std::string windowLocation() const;

    NPP instance_;
};
