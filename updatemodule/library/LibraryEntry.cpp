// The library's load and unload: the speed governor runs from the one to the other. Unloading
// wakes it and waits for it; it is never killed.
#include "updatemodule/SpeedGovernor.h"

namespace {

class ModuleEntry
{
public:
    ModuleEntry() = default;
    ModuleEntry(const ModuleEntry&) = delete;
    ModuleEntry& operator=(const ModuleEntry&) = delete;

private:
    updatemodule::SpeedGovernor governor_;
};

// Constructed when the library is loaded, destroyed when it is unloaded (or the process ends).
ModuleEntry entry;

} // namespace
