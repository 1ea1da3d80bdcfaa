/*
 * Supplies the out-of-line part of the exception, with its text "Download error".
 */
#include "downloader/DlError.h"

ZELVO_IMPLEMENT_EXCEPTION(DlError, Poco::Exception, "Download error")
