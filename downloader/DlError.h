// DlError: how a failed download reaches the caller of the blocking front. Its code is one of
// the downloader's own codes (DownloaderErrorCode) or the code of the failure that ended the
// request (an HTTP status, a system error code, 0).
#pragma once

#include "common/ExceptionFamily.h"

ZELVO_DECLARE_EXCEPTION(DlError, Poco::Exception, 0)
