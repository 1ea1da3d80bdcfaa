// The library's load and unload: the speed governor runs from the one to the other. Unloading
// wakes it and waits for it; it is never killed. No thread of the library outlives its code:
// before its static objects go, the unload ends the runs of the updaters its host did not
// destroy and the downloads under way and waits for them, then ends the thread of the library's own keeper of children and
// hands the children it still keeps to the host's keeper (updatemodule/HostKeeper.h).
#include "updatemodule/HostKeeper.h"
#include "updatemodule/SpeedGovernor.h"
#include "updatemodule/library/LiveUpdaters.h"

#include "platform/Process.h"

#include <dlfcn.h>

namespace {

void handKeptChildrenToHost() noexcept
{
    std::vector<platform::KeptChild> left;
    try
    {
        left = platform::stopKeeping();
    }
    catch (...)
    {
        return; // nothing is left to hand over without memory
    }
    using HostKeeper = void (*)(pid_t, uid_t);
    const auto keep =
        left.empty() ? nullptr : reinterpret_cast<HostKeeper>(::dlsym(RTLD_DEFAULT, updatemodule::kHostKeeperName));
    // Without the host's keeper they stay the host's zombies until it collects them or ends.
    if (!keep)
        return;
    for (const platform::KeptChild& child : left)
        keep(child.pid, child.identity);
}

// At the load, before any decoder starts: the unload waits for the keeper's thread.
__attribute__((constructor)) void keepTheKeeperJoinable()
{
    platform::keepKeeperJoinable();
}

// Called at the unload before the library's static objects are destroyed (a destructor
// function runs ahead of them), as the runs and the keeper still use them. At the host's exit
// it runs after them: the runs and downloads were ended earlier there (Exports.cpp,
// LiveUpdaters::handleExit).
__attribute__((destructor)) void endLibraryThreads()
{
    updatemodule::endUndestroyedRuns();
    handKeptChildrenToHost();
}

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
