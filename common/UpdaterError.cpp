/*
 * Supplies the definitions behind the exception classes declared in the header; the quoted text
 * becomes name(), which displayText() puts before the message.
 */
#include "common/UpdaterError.h"

ZELVO_IMPLEMENT_EXCEPTION(UpdaterError, Poco::Exception, "Updater error")
ZELVO_IMPLEMENT_EXCEPTION(InternalError, UpdaterError, "Internal error")
ZELVO_IMPLEMENT_EXCEPTION(SHA1CheckError, UpdaterError, "SHA1 check error")
ZELVO_IMPLEMENT_EXCEPTION(InvalidDistr, UpdaterError, "Invalid distribution error")
ZELVO_IMPLEMENT_EXCEPTION(FolderBusy, UpdaterError, "Folder busy error")
ZELVO_IMPLEMENT_EXCEPTION(DiskFullError, UpdaterError, "Disk full error")
