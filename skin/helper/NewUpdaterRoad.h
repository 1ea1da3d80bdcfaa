// The uninstall through the updater program: zelvoupdater with its uninstall option, waited
// for in 200 ms steps. With a window, this process owns the window's label for as long as the
// updater runs: the updater writes its progress into it, and every change is passed on to the
// observer as the window's new text.
#pragma once

#include "skin/helper/UninstallObserver.h"

#include <cstdint>
#include <string>

namespace skin {

// The updater's exit code, or -1 when it did not run to its end (not started, ended by a
// signal); the error text then goes to the observer first.
int uninstallWithNewUpdater(std::uint32_t window, const std::string& caption, const std::string& url,
                            const std::string& gameFolder, const std::string& updaterFolder,
                            UninstallObserver& observer);

} // namespace skin
