// The updaters the host made through the C interface and has not destroyed, and the downloads
// of download_url_to_file1 under way (Exports.cpp keeps them). The library's unload, and the
// host's exit, end their runs and downloads and wait for them (LibraryEntry.cpp), so that none
// of them outlives the library's code or objects.
#pragma once

namespace updatemodule {

// Finishes the run of every updater not yet destroyed and waits for its threads; ends every
// download under way and waits until its call has returned (later ones fail at once).
void endUndestroyedRuns() noexcept;

} // namespace updatemodule
