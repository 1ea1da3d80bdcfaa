// The uninstall through the update module: an uninstall run (update type 2) of the module
// bound from this program's folder, polled every 100 ms. While it runs, the caption followed
// by the module's status text (the file it is removing) goes to the observer whenever it
// changed.
#pragma once

#include "skin/helper/UninstallObserver.h"
#include "skin/helper/UninstallRequest.h"

#include <string>

namespace skin {

// 0 after a normal end; the module's non-zero start or status code (1002 when there is no
// module to make an updater, after a line on standard error); -1 after an exception.
int uninstallWithUpdateModule(const UninstallRequest& request, UninstallObserver& observer);
// The same with the module file given (an absolute host path).
int uninstallWithUpdateModule(const UninstallRequest& request, UninstallObserver& observer,
                              const std::string& moduleFile);

} // namespace skin
