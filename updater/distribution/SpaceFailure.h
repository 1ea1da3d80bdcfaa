// Whether a failure of a run means that the game folder's volume had no room for what the run
// wrote. The file layer tells it in two numberings: errno (ENOSPC, EDQUOT), as Poco's file
// classes and common::throwFileError give it, and the Windows code ERROR_DISK_FULL (112), as
// the platform layer gives it to the downloader, the LZMA coder and the stream copies. Only
// failures of the file layer count: Poco's I/O and file exceptions, the updater's own
// UpdaterError (whose code is the failed call's system error) and failed downloads (DlError);
// a nested cause counts as its carrier. Any thread.
#pragma once

#include <Poco/Exception.h>

namespace Patcher {

bool failedForSpace(const Poco::Exception& failure);

} // namespace Patcher
