// The browser's view of a LauncherZelvoAPI: an NPObject of our NPClass that shares the
// script object. Methods "send", "getPluginVersion" (only when the page was allowed),
// "addEventListener" and "removeEventListener"; property "onmessage". Wrong arguments raise
// a script exception. Main thread only, as the browser calls it.
#pragma once

#include "plugin/npapi/NpTypes.h"

#include <memory>

class BrowserHost;
class LauncherZelvoAPI;

// A new object holding the script object (one reference, the caller's), or null.
NPObject* createScriptObject(const BrowserHost& host, std::shared_ptr<LauncherZelvoAPI> api);
