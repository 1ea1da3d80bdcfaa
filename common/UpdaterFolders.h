// The names the updater keeps inside a game folder, shared with the service, which looks at
// them before it starts an updater there.
#pragma once

namespace Patcher {

// The hidden metadata folder (cache, installed version, kept control files).
constexpr const char* kMetadataFolderName = ".qiv.meta.dir";
// The temporary folder of a run (downloads, packs, the pending-packs list).
constexpr const char* kTemporaryFolderName = ".qiv.tmp.dir";
// The file in the metadata folder whose lock the running updater holds.
constexpr const char* kUpdaterLockFileName = ".qiv.lock";

} // namespace Patcher
