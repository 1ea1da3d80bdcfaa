// The updater's own failures: one small family on the framework's exception class, so they
// pass through every framework catch, can be carried across threads by an ExceptionDelegator
// (clone and rethrow keep the exact class) and carry the numeric code that the updater reports
// to the service as the code of its error event.
//
//   UpdaterError    "Updater error"               code: the system error of the failed call
//   InternalError   "Internal error"              code 3
//   SHA1CheckError  "SHA1 check error"            code 4
//   InvalidDistr    "Invalid distribution error"  code 5
//   FolderBusy      "Folder busy error"           code 6 (another updater works in the folder)
//   DiskFullError   "Disk full error"             code 112 (ERROR_DISK_FULL: the game folder's
//                                                 volume has no room for what the run writes)
//
// displayText() is the name, ": " and the message ("Internal error: Missing delta block.").
#pragma once

#include "common/ExceptionFamily.h"

ZELVO_DECLARE_EXCEPTION(UpdaterError, Poco::Exception, 0)
ZELVO_DECLARE_EXCEPTION(InternalError, UpdaterError, 3)
ZELVO_DECLARE_EXCEPTION(SHA1CheckError, UpdaterError, 4)
ZELVO_DECLARE_EXCEPTION(InvalidDistr, UpdaterError, 5)
ZELVO_DECLARE_EXCEPTION(FolderBusy, UpdaterError, 6)
ZELVO_DECLARE_EXCEPTION(DiskFullError, UpdaterError, 112)
