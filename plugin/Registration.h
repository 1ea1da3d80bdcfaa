// Registering the module with NPAPI browsers: the registry row
// HKLM\Software\MozillaPlugins\@zelvo.com/plugin with its value Path (the module's file), and the link
// <root>/usr/lib/mozilla/plugins/libnppluginzelvo.so to it, the folder where browsers on Linux
// look for plug-ins. Unregistering removes both (a link that points elsewhere is left alone).
#pragma once

#include <string>

namespace Registration {

// 0 on success, else the Windows-style failure (E_FAIL) with the reason logged.
long registerModule(const std::string& modulePath);
long unregisterModule(const std::string& modulePath);

// <root>/usr/lib/mozilla/plugins
std::string browserPluginFolder();

} // namespace Registration
