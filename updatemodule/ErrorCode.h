// updatemodule::error::Code: the codes an update run ends with, as m_error, the error records
// and the C interface give them (their texts are error_text's, ErrorText.cpp). The clients read
// the same numbers through qivUpdater.h, so a value never changes. Unscoped, so a code goes
// wherever an int code is read or stored; 0 is "no error" and has no name.
#pragma once

namespace updatemodule::error {

enum Code : int
{
    unknownError = -1,     // an exception of no known kind reached a thread or an export
    userAbort = 1,         // finished from outside before the end; a stop while connecting
    updateFailed = 2,      // no file list on the server; a file that cannot be downloaded
    checksumFailed = 3,    // a file whose MD5 stays wrong
    lzmaExtractFailed = 4, // a file or the list that cannot be decoded
    xdeltaExtractFailed = 5,
    ioError = 6,
    notImplemented = 7,
    nullHandle = 8,    // no updater given to an export
    fileNotOpened = 9, // a file that cannot be opened or written to its end
    threadNotStarted = 10,
    singleFileFailed = 11,
    listNotLoaded = 12, // a file list that cannot be read: empty, or a bad line
    updateNotStarted = 13,
    unknownDownload = 14,
    hostNotResolved = 15, // also no host, or an unsafe host or proxy name
    socketNotCreated = 16,
    notConnected = 17,
    requestNotSent = 18,
    receiveFailed = 19,
    httpError = 20,        // not a 200, 206 or 404 answer, or an HTML page
    connectionClosed = 21, // closed before the body's end
    receiveTimeout = 22,
    stdError = 23,        // a std::exception reached a thread
    invalidFilePath = 24, // a path of the list leaving the game folder, or naming a folder
    pollFailed = 25,
    notFoundOnServer = 26, // 404
    diskFull = 27,
    fileNotDeleted = 28, // also a read-only target of a read-only check
};

} // namespace updatemodule::error
