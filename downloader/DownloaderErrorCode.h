// The downloader's own error codes and their fixed texts.
#pragma once

#include <string>

class DownloaderErrorCode
{
public:
    enum Code
    {
        GenericError = 70000,
        ShutDown = 70001,
        Abandoned = 70002,
        AttemptsExceeded = 70003,
    };

    // The text of one of the codes above; an empty text for any other code.
    static const std::string& text(int code);
};
