// The two function tables of the browser plug-in interface: the browser's (NPN_*, handed to
// NP_Initialize) and the plug-in's (NPP_*, filled by NP_Initialize on Linux), in the order
// and with the signatures of the public interface description, and the module's exports.
#pragma once

#include "plugin/npapi/NpTypes.h"

#include <cstddef>

extern "C" {

// The browser's functions.
typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char* url, const char* window);
// With file set, buf holds the path of a file to send instead of the data itself.
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char* url, const char* window, uint32_t len, const char* buf,
                                      NPBool file);
typedef NPError (*NPN_RequestReadProcPtr)(NPStream* stream, NPByteRange* ranges);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char* window, NPStream** stream);
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream* stream, int32_t len, void* buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char* message);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
// Memory that changes hands between browser and plug-in has to come from this allocator, for
// example the characters of a string result, because the other side frees it with NPN_MemFree.
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* pointer);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void* (*NPN_GetJavaEnvProcPtr)(void);
typedef void* (*NPN_GetJavaPeerProcPtr)(NPP instance);
// notifyData is not interpreted by the browser; it comes back in NPP_URLNotify, so a request can
// be matched with its end.
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char* url, const char* window, void* notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char* url, const char* window, uint32_t len,
                                            const char* buf, NPBool file, void* notifyData);
// The type behind value depends on the variable. An NPObject obtained this way carries a reference
// that the caller must release.
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
// Takes an NPPVariable, as the plug-in sets its own properties here. Booleans travel in the
// pointer itself, not behind it: a null pointer means false.
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, NPRegion region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
// The same name gives the same identifier each time, so identifiers can be compared as pointers
// and need no freeing.
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t count, NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t value);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
// The text is a copy that the caller frees with NPN_MemFree; an integer identifier gives null.
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
// Calls the class's allocate if it has one and sets the reference count to 1; that reference
// belongs to the caller.
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP instance, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* object);
// When the count reaches 0 the class's deallocate runs, so the pointer must not be used after the
// caller's last release.
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* object);
// After a true return the caller owns the result and gives it back with NPN_ReleaseVariantValue;
// after false there is no result to read.
typedef bool (*NPN_InvokeProcPtr)(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* args,
                                  uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP instance, NPObject* object, const NPVariant* args, uint32_t argCount,
                                         NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP instance, NPObject* object, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP instance, NPObject* object, NPIdentifier name, NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP instance, NPObject* object, NPIdentifier name);
typedef bool (*NPN_HasPropertyProcPtr)(NPP instance, NPObject* object, NPIdentifier name);
typedef bool (*NPN_HasMethodProcPtr)(NPP instance, NPObject* object, NPIdentifier name);
// Frees the string or drops the object reference inside the variant, not the memory of the variant
// itself.
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* object, const NPUTF8* message);
// Every push needs a matching pop, since the browser keeps these states on a stack.
typedef void (*NPN_PushPopupsEnabledStateProcPtr)(NPP instance, NPBool enabled);
typedef void (*NPN_PopPopupsEnabledStateProcPtr)(NPP instance);
// The array of names is freed by the caller with NPN_MemFree; the identifiers in it are not.
typedef bool (*NPN_EnumerateProcPtr)(NPP instance, NPObject* object, NPIdentifier** names, uint32_t* count);
// The one browser call meant for other threads. It returns before the function has run and reports
// no failure, so userData must stay valid until then, and the function may never run if the
// instance is destroyed first.
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*function)(void*), void* userData);
typedef bool (*NPN_ConstructProcPtr)(NPP instance, NPObject* object, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result);
// The value comes with its length and is freed by the caller with NPN_MemFree; it should not be
// taken for a zero-terminated string.
typedef NPError (*NPN_GetValueForURLProcPtr)(NPP instance, int variable, const char* url, char** value, uint32_t* len);
typedef NPError (*NPN_SetValueForURLProcPtr)(NPP instance, int variable, const char* url, const char* value,
                                             uint32_t len);
// Both texts are handed over to the caller with their lengths and are freed with NPN_MemFree.
typedef NPError (*NPN_GetAuthenticationInfoProcPtr)(NPP instance, const char* protocol, const char* host, int32_t port,
                                                    const char* scheme, const char* realm, char** username,
                                                    uint32_t* ulen, char** password, uint32_t* plen);
// The interval is in milliseconds; the returned number is what NPN_UnscheduleTimer takes to stop
// the timer.
typedef uint32_t (*NPN_ScheduleTimerProcPtr)(NPP instance, uint32_t interval, NPBool repeat,
                                             void (*timer)(NPP instance, uint32_t timerId));
typedef void (*NPN_UnscheduleTimerProcPtr)(NPP instance, uint32_t timerId);

// A binary layout shared with the browser: entries are found by position alone. Moving, removing
// or inserting one shifts all those behind it, and calls would land in the wrong function.
struct NPNetscapeFuncs
{
    // Bytes the browser really provides. An entry may be read only if it ends within this size, as
    // an older browser hands over a shorter table.
    uint16_t size;
    uint16_t version;
    NPN_GetURLProcPtr geturl;
    NPN_PostURLProcPtr posturl;
    NPN_RequestReadProcPtr requestread;
    NPN_NewStreamProcPtr newstream;
    NPN_WriteProcPtr write;
    NPN_DestroyStreamProcPtr destroystream;
    NPN_StatusProcPtr status;
    NPN_UserAgentProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_MemFlushProcPtr memflush;
    NPN_ReloadPluginsProcPtr reloadplugins;
    NPN_GetJavaEnvProcPtr getJavaEnv;
    NPN_GetJavaPeerProcPtr getJavaPeer;
    NPN_GetURLNotifyProcPtr geturlnotify;
    NPN_PostURLNotifyProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_InvalidateRectProcPtr invalidaterect;
    NPN_InvalidateRegionProcPtr invalidateregion;
    NPN_ForceRedrawProcPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_GetIntIdentifierProcPtr getintidentifier;
    NPN_IdentifierIsStringProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_IntFromIdentifierProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_SetExceptionProcPtr setexception;
    NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
    NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
    NPN_EnumerateProcPtr enumerate;
    // The last entry the module insists on. With 8-byte pointers it starts at 8 + 43 * 8 = 352, so
    // the table needs at least 360 bytes. Entries after it may be absent and need a size check of
    // their own.
    NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
    NPN_ConstructProcPtr construct;
    NPN_GetValueForURLProcPtr getvalueforurl;
    NPN_SetValueForURLProcPtr setvalueforurl;
    NPN_GetAuthenticationInfoProcPtr getauthenticationinfo;
    NPN_ScheduleTimerProcPtr scheduletimer;
    NPN_UnscheduleTimerProcPtr unscheduletimer;
};

// The smallest browser table this module accepts: everything up to the call onto the main
// thread, which is how the client's threads reach the page.
constexpr std::size_t kNeededBrowserTableSize =
    offsetof(NPNetscapeFuncs, pluginthreadasynccall) + sizeof(NPN_PluginThreadAsyncCallProcPtr);

// The plug-in's functions.
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                                  char* argv[], NPSavedData* saved);
// save is where the plug-in could leave data for the next instance of the same page; the browser
// passes it to NPP_New as saved.
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
// The plug-in picks the way of delivery by writing to stype.
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                        uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
// Asked before data is delivered: the number of bytes the plug-in can take in the next NPP_Write.
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
// event points to a platform event, on X11 an XEvent; it is used for windowless instances.
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason, void* notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
// The variable kinds are crossed between the two sides: the browser sets an NPNVariable here,
// while NPP_GetValue is asked for an NPPVariable.
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPBool (*NPP_GotFocusProcPtr)(NPP instance, int direction);
typedef void (*NPP_LostFocusProcPtr)(NPP instance);
typedef void (*NPP_URLRedirectNotifyProcPtr)(NPP instance, const char* url, int32_t status, void* notifyData);
typedef NPError (*NPP_ClearSiteDataProcPtr)(const char* site, uint64_t flags, uint64_t maxAge);
// The array ends with a null entry; array and strings come from NPN_MemAlloc, as the browser frees
// them.
typedef char** (*NPP_GetSitesWithDataProcPtr)(void);

// The same positional rule holds here, but the direction is reversed: the browser provides the
// memory and its size, the plug-in writes the entries.
struct NPPluginFuncs
{
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    // A data pointer among functions. It has to stay even though the module sets it to null,
    // because getvalue and setvalue lie behind it.
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    // With 8-byte pointers this entry starts at 8 + 13 * 8 = 112, which makes 120 bytes the
    // smallest plug-in table accepted.
    NPP_SetValueProcPtr setvalue;
    // From here on the browser's table may have no room, so writing these entries would first need
    // a comparison with size.
    NPP_GotFocusProcPtr gotfocus;
    NPP_LostFocusProcPtr lostfocus;
    NPP_URLRedirectNotifyProcPtr urlredirectnotify;
    NPP_ClearSiteDataProcPtr clearsitedata;
    NPP_GetSitesWithDataProcPtr getsiteswithdata;
};

// The plug-in table a browser must offer room for: up to the value calls.
constexpr std::size_t kNeededPluginTableSize = offsetof(NPPluginFuncs, setvalue) + sizeof(NPP_SetValueProcPtr);

// The module's exports (Linux form).
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);
// On Linux both tables arrive in this one call, so the plug-in's table must be filled before it
// returns.
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* browser, NPPluginFuncs* plugin);
typedef NPError (*NP_ShutdownFunc)(void);

} // extern "C"
