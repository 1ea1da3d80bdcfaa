/*
 * Looks up the fixed text of a code in a table built on the first call.
 */
#include "downloader/DownloaderErrorCode.h"

#include <map>

const std::string& DownloaderErrorCode::text(int code)
{
    static const std::map<int, std::string> texts = {
        {GenericError, "Downloader generic error"},
        {ShutDown, "Downloader shut down has been requested"},
        {Abandoned, "Abandoned downloader is detected"},
        {AttemptsExceeded, "Exceeded the maximum number of download attempts"},
    };
    // Static because it is returned by reference: a local string would be gone before the caller
    // reads it.
    static const std::string none;
    const auto found = texts.find(code);
    return found != texts.end() ? found->second : none;
}
