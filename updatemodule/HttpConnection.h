// The update module's HTTP/1.1 client connection: plain HTTP over a BSD socket, an optional
// HTTP proxy, a non-blocking connect with a time-out, 1-second poll waits that the stop ends
// at once (never select: a service's descriptors pass 1023), name lookups that the stop gives
// up, an idle receive time-out, keep-alive between requests, and the per-connection speed
// measurement and limit.
//
// Threads: one downloading thread uses the connection; stop() and the status readers may be
// called from any thread (atomics, or the value and file mutexes).
//
// error() and the results are 0 or an error::Code (ErrorCode.h).
#pragma once

#include "updatemodule/ErrorCode.h"
#include "updatemodule/GameFolder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace updatemodule {

using ReceiveProgress = std::function<void(std::uint64_t bytes)>;

class HttpConnection
{
public:
    // rootUrl: "http://host[:port]/path"; proxyHost "" for none.
    explicit HttpConnection(const std::wstring& rootUrl, const std::string& proxyHost = "",
                            std::uint16_t proxyPort = 0);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Any thread: ends the transfer, connection attempt, name lookup or pause under way (within a
    // second). The next connect or request goes on.
    void stop();
    // Any thread: stop(), and every later connect fails (userAbort): the run is over.
    void end();
    // Waits that long, or less when stop() or end() comes.
    void pause(std::chrono::milliseconds duration);
    bool keepGoing() const { return keepGoing_; }
    void setKeepGoing() { keepGoing_ = true; }

    void setMaxSpeed(float kilobytesPerSecond);
    float maxSpeed() const;
    float speed() const;
    float fileProgress() const { return fileProgress_; }
    std::uint64_t contentLength() const { return contentLength_; }
    std::uint64_t received() const { return received_; }
    std::wstring currentFile() const;
    void setCurrentFile(const std::wstring& file);

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // The root URL's path part.
    const std::wstring& rootPath() const { return rootPath_; }

    // The downloading thread's side.
    int error() const { return error_; }
    const std::string& statusText() const { return statusText_; }
    const std::string& errorDetail() const { return errorDetail_; }
    bool connected() const { return socket_ >= 0; }

    // Connects when there is no socket; false with error() set otherwise.
    bool connect();
    // Sends "GET" for pathAndQuery with the extra header lines and reads the answer's head.
    // A kept connection that the server has closed meanwhile is connected again and the request
    // sent once more. False when the request could not be sent (error() requestNotSent, or the
    // connection's hostNotResolved, socketNotCreated, notConnected).
    bool request(const std::string& pathAndQuery, const std::string& extraHeaders);
    // After request(): the answer's body into target (appended; from its start for a 200 answer
    // when truncateOnFull), counting into bytesDownloaded and progress. The result code: a target
    // that cannot be opened or written is diskFull when the volume has no room (ENOSPC, EDQUOT),
    // else fileNotOpened, with errno saying why.
    int receive(const GameFolder& folder, const std::wstring& target, bool truncateOnFull,
                const ReceiveProgress& progress, std::uint64_t& bytesDownloaded);
    void close();

    // "status text/detail/status" or "status text/status" of the last attempt.
    std::string attemptText() const;

private:
    bool stopping() const { return stop_ || ended_; }
    // The IPv4 address of a dotted address or a host name; "" when there is none or the lookup
    // was ended by stop() or end(), which give it up at once.
    std::string resolve(const std::string& host);
    bool connectOnce();
    bool sendAll(const std::string& text);
    // Reads the head; false when the peer closed before sending a byte.
    bool readHead();
    int writeBody(int fd, const ReceiveProgress& progress, std::uint64_t& bytesDownloaded);
    void countSpeed(std::uint64_t bytes);
    // poll for the events with a 1-second wait, ended at once by stop() or end(): 1 ready,
    // 0 nothing, -1 failure.
    int waitFor(int fd, short events);
    int waitReadable();
    void wake();
    // A stop seen is forgotten: the next transfer goes on.
    void clearStop();
    void drainWake();

    std::string host_;
    int port_ = 80;
    std::wstring rootPath_;
    std::string proxyHost_;
    std::uint16_t proxyPort_ = 0;
    bool refused_ = false;
    std::string userAgent_;

    int socket_ = -1;
    // Readable once stop() or end() came: it ends the socket waits.
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> keepGoing_{true};
    // stop() and end() wake the pauses.
    std::mutex stopMutex_;
    std::condition_variable stopped_;
    int error_ = 0;
    int statusCode_ = -1;
    std::string statusText_;
    std::string errorDetail_;
    std::string request_;
    std::string header_;
    std::string bodyStart_;
    bool hasContentLength_ = false;
    int attempts_ = 1;
    int attemptPause_ = 1000;

    std::atomic<std::uint64_t> contentLength_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<float> fileProgress_{0};

    mutable std::mutex valueMutex_;
    float maxSpeed_ = -1;
    float speed_ = 0;
    std::uint64_t speedBytes_ = 0;
    std::int64_t speedElapsed_ = 0;
    std::int64_t speedWindow_ = 0;
    std::int64_t speedMark_ = 0;

    mutable std::mutex fileMutex_;
    std::wstring currentFile_;
};

// Downloads serverPath (below the connection's root path) to target below the folder,
// resuming from the target's resume record, in up to 9 attempts. hashText: "?hash=<value>"
// or "". expectedSize 0: unknown. The result code (0 success; 9 target cannot be opened; 27
// no room on the volume, after which no other attempt is made; 28 read-only target with
// readOnlyCheck; the connection's codes). Each attempt's text is appended to errorTexts ("; "
// between).
int download_with_resume(const std::string& hashText, std::uint64_t& bytesDownloaded, HttpConnection& connection,
                         const std::wstring& serverPath, const GameFolder& folder, const std::wstring& target,
                         std::uint64_t expectedSize, const ReceiveProgress& progress, std::string& errorTexts,
                         bool firstAttempt, bool readOnlyCheck);

} // namespace updatemodule
