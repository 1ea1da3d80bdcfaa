// The updaters the host made through the C interface and has not destroyed (Exports.cpp keeps
// them). The library's unload ends their runs and waits for their threads (LibraryEntry.cpp),
// so that none of them outlives the library's code.
#pragma once

namespace updatemodule {

// Finishes the run of every updater not yet destroyed and waits for its threads.
void endUndestroyedRuns() noexcept;

} // namespace updatemodule
