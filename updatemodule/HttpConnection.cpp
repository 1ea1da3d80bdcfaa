/*
 * Fetches files over plain HTTP and picks up broken downloads where they ended.
 * download_with_resume() drives one HttpConnection in rounds: request() sends the head and reads
 * the answer's head, then receive() appends the body to the target, and the resume record decides
 * where the next round starts. Body bytes that arrive together with the head wait in bodyStart_,
 * so receive() belongs directly after request(). A closed socket_ or a status other than 200 or
 * 206 tells receive() that there is no body to take. Another thread can break in through stop_,
 * ended_ and keepGoing_, with an eventfd to end polls and a condition variable to end pauses.
 */
#include "updatemodule/HttpConnection.h"

#include "common/NameLookup.h"
#include "platform/AsciiText.h"
#include "platform/WriteAll.h"
#include "updatemodule/DownloadRecord.h"
#include "updatemodule/FileSteps.h"
#include "updatemodule/HttpText.h"
#include "updatemodule/ModuleSettings.h"
#include "updatemodule/ModuleText.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace updatemodule {

namespace {

constexpr std::size_t kReceiveBlock = 4095;
// Checked before each receive, so a head may pass it by one block: at 2000 bytes one more receive
// is made, which can bring the text to 6095.
constexpr std::size_t kMaxHeadText = 2000;
constexpr std::size_t kWriteBuffer = 16 * 1024;
// Both the longest single poll and the amount each quiet wait adds to a time-out counter. Limits
// therefore round up to whole waits: 2500 ms takes three.
constexpr int kWaitMs = 1000;
constexpr int kMaxAttempts = 9;
constexpr std::uint64_t kResumeCreditStep = 10000000;

// A target that cannot be opened or written: the volume full is the run's lack of room, any
// other reason a file that cannot be written. errno keeps the reason for the error list.
int writeFailure(int error)
{
    errno = error;
    return isNoSpace(error) ? error::diskFull : error::fileNotOpened;
}

std::int64_t nowMs()
{
    // The steady clock keeps the measured intervals from going negative when the system time is
    // set back.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Only takes the URL apart; the socket is opened by the first connect() or request(). If the
// eventfd cannot be made, wakeFd_ is -1 and a stop is noticed when the current poll runs out.
HttpConnection::HttpConnection(const std::wstring& rootUrl, const std::string& proxyHost, std::uint16_t proxyPort)
    : proxyHost_(proxyHost)
    , proxyPort_(proxyPort)
    , userAgent_(ModuleSettings::instance().userAgent())
    , wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    const UrlParts parts = splitUrl(rootUrl);
    host_ = parts.host;
    port_ = parts.port;
    rootPath_ = parts.path;
    // Nothing below 0x21 may reach a request head.
    refused_ = !isHeaderSafe(host_) || !isHeaderSafe(proxyHost_);
    // The first speed interval starts here, so it includes the name lookup and the connecting.
    speedMark_ = nowMs();
}

HttpConnection::~HttpConnection()
{
    close();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void HttpConnection::stop()
{
    {
        // The flags change under the mutex that pause() holds while testing them. Without it a
        // stop could fall between that test and the sleep, and its notification would be lost.
        std::lock_guard<std::mutex> lock(stopMutex_);
        // clearStop() forgets stop_ but leaves keepGoing_ alone, so the attempt loop of
        // download_with_resume() still ends when a connect or request has already cleared the
        // stop.
        keepGoing_ = false;
        stop_ = true;
    }
    wake();
}

void HttpConnection::end()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // Nothing sets ended_ back, unlike stop_, so stopping() stays true for the rest of the
        // object's life.
        ended_ = true;
        keepGoing_ = false;
        stop_ = true;
    }
    wake();
}

void HttpConnection::wake()
{
    // Two sleepers need two signals: the condition variable reaches pause(), the eventfd reaches a
    // poll in waitFor().
    stopped_.notify_all();
    if (wakeFd_ >= 0)
        (void)::eventfd_write(wakeFd_, 1);
}

void HttpConnection::clearStop()
{
    // Read only after a stop: a transfer that was not stopped costs no call.
    if (stop_.exchange(false))
        drainWake();
}

void HttpConnection::drainWake()
{
    // One read sets the eventfd's counter back to 0 however many stops were written, and returns
    // at once when there were none, as the descriptor is non-blocking.
    eventfd_t ignored = 0;
    if (wakeFd_ >= 0)
        (void)::eventfd_read(wakeFd_, &ignored);
}

void HttpConnection::pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(stopMutex_);
    // With keepGoing_ false the pause returns at once, even if stop_ was cleared before it began.
    stopped_.wait_for(lock, duration, [this] { return stopping() || !keepGoing_; });
}

std::string HttpConnection::resolve(const std::string& host)
{
    const common::LookupResult found = common::lookUpName(host, 0, AF_INET, 0, [this] { return stopping(); });
    if (found.end != common::LookupEnd::Found || stopping())
        return std::string();
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&found.addresses.front().address)->sin_addr, text,
                sizeof text);
    return text;
}

void HttpConnection::setMaxSpeed(float kilobytesPerSecond)
{
    std::lock_guard<std::mutex> lock(valueMutex_);
    // Zero or less means no limit of this connection's own; countSpeed() picks up a new value at
    // its next call.
    maxSpeed_ = kilobytesPerSecond;
}

float HttpConnection::maxSpeed() const
{
    std::lock_guard<std::mutex> lock(valueMutex_);
    return maxSpeed_;
}

float HttpConnection::speed() const
{
    std::lock_guard<std::mutex> lock(valueMutex_);
    return speed_;
}

std::wstring HttpConnection::currentFile() const
{
    std::lock_guard<std::mutex> lock(fileMutex_);
    return currentFile_;
}

void HttpConnection::setCurrentFile(const std::wstring& file)
{
    std::lock_guard<std::mutex> lock(fileMutex_);
    currentFile_ = file;
}

void HttpConnection::close()
{
    if (socket_ >= 0)
        ::close(socket_);
    // The -1 makes a second close() harmless, and is also how receive() learns that the connection
    // was lost while the head was read.
    socket_ = -1;
}

std::string HttpConnection::attemptText() const
{
    // Before any answer the status text is empty and the code is -1, so a failed lookup of
    // "example" on a new connection reads "/cannot resolve example/-1".
    if (!errorDetail_.empty())
        return statusText_ + "/" + errorDetail_ + "/" + std::to_string(statusCode_);
    return statusText_ + "/" + std::to_string(statusCode_);
}

bool HttpConnection::connectOnce()
{
    const bool proxy = !proxyHost_.empty();
    // An empty or refused host skips the lookup and ends below as hostNotResolved, so its text
    // never gets into a request.
    const std::string address = (host_.empty() || refused_) ? std::string() : resolve(proxy ? proxyHost_ : host_);
    // Tested before the empty address, because a lookup given up by a stop also returns "" and
    // must count as an abort.
    if (stopping())
    {
        error_ = error::userAbort;
        return false;
    }
    if (address.empty())
    {
        error_ = error::hostNotResolved;
        errorDetail_ = "cannot resolve " + (proxy ? proxyHost_ : host_);
        return false;
    }
    for (int attempt = 0; attempt < attempts_; ++attempt)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
        {
            error_ = error::socketNotCreated;
            return false;
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<std::uint16_t>(proxy ? proxyPort_ : port_));
        ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
        // A non-blocking connect normally reports EINPROGRESS; the outcome is then awaited in
        // short polls so that a stop can end it.
        if (!connected && errno == EINPROGRESS)
        {
            const std::uint32_t limit = ModuleSettings::instance().connectTimeout;
            for (std::uint32_t waited = 0; !connected && waited < limit && !stopping(); waited += kWaitMs)
            {
                const int ready = waitFor(fd, POLLOUT);
                if (ready < 0 && errno != EINTR)
                    break;
                if (ready > 0)
                {
                    // A refused connection also makes the socket ready, so only SO_ERROR tells
                    // success from failure.
                    int failure = 0;
                    socklen_t size = sizeof failure;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
                    connected = failure == 0;
                    if (!connected)
                        break;
                }
            }
        }
        if (stopping())
        {
            ::close(fd);
            error_ = error::userAbort;
            return false;
        }
        // The socket goes back to blocking mode because sendAll() treats a full send buffer as an
        // error. The reading side does not depend on the mode: it polls first or passes
        // MSG_DONTWAIT.
        if (connected)
        {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            socket_ = fd;
            return true;
        }
        ::close(fd);
        if (attempt + 1 < attempts_)
            pause(std::chrono::milliseconds(attemptPause_));
    }
    error_ = error::notConnected;
    errorDetail_ = "cannot connect to " + address;
    return false;
}

bool HttpConnection::connect()
{
    if (socket_ >= 0)
        return true;
    // A stop meant for an earlier transfer is dropped here, before connectOnce() tests stopping().
    // After end() the test below still refuses.
    clearStop();
    error_ = 0;
    if (ended_)
    {
        error_ = error::userAbort;
        return false;
    }
    return connectOnce();
}

bool HttpConnection::sendAll(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        // send() may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return; otherwise SIGPIPE could end the whole process.
        const ssize_t n = ::send(socket_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int HttpConnection::waitFor(int fd, short events)
{
    pollfd wait[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(wait, wakeFd_ >= 0 ? 2 : 1, kWaitMs);
    // Woken by the stop: nothing came, and the caller looks at the stop. A wake left by a stop
    // already forgotten is read away.
    if (ready > 0 && wait[0].revents == 0)
    {
        // An unread wake would make each following poll return at once. Callers add a full second
        // for each empty wait, so their time-outs would run out almost immediately.
        if (!stopping())
            drainWake();
        return 0;
    }
    return ready;
}

int HttpConnection::waitReadable()
{
    const int ready = waitFor(socket_, POLLIN);
    if (ready < 0 && errno == EINTR)
        return 0;
    // poll() counts ready descriptors and can return 2 when the wake is ready too, so the result
    // is brought down to 1.
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

bool HttpConnection::readHead()
{
    std::string buffer;
    char block[kReceiveBlock];
    const std::uint32_t limit = ModuleSettings::instance().receiveTimeout;
    std::uint32_t idle = 0;
    while (!stopping())
    {
        // Giving up still returns true: statusCode_ stays -1, and receive() turns that into
        // httpError. Quiet seconds add up over the whole head here, as arriving data does not
        // reset idle.
        if (idle >= limit || buffer.size() > kMaxHeadText)
            return true;
        const int ready = waitReadable();
        if (ready == 0)
        {
            idle += kWaitMs;
            continue;
        }
        if (ready < 0)
        {
            close();
            error_ = error::pollFailed;
            return true;
        }
        const ssize_t n = ::recv(socket_, block, sizeof block, 0);
        if (n <= 0)
        {
            close();
            // False, for not one byte, lets request() try a kept connection again. After a partial
            // head the answer is true, and receive() reports httpError because the socket is
            // closed.
            return !buffer.empty();
        }
        buffer.append(block, static_cast<std::size_t>(n));
        // Some answers are a bare HTML page without a head. The whole page up to its closing tag
        // becomes the status text, and error_ makes receive() fail without opening the target.
        if (buffer.size() >= 6 && platform::asciiLower(buffer.substr(0, 6)) == "<html>")
        {
            const std::size_t end = platform::asciiLower(buffer).find("</html>");
            if (end != std::string::npos)
            {
                statusText_ = buffer.substr(0, end + 7);
                statusCode_ = 123456;
                error_ = error::httpError;
                return true;
            }
        }
        // The whole buffer is searched each time, so a blank line split between two receives is
        // still found.
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos)
        {
            header_ = buffer.substr(0, end);
            bodyStart_ = buffer.substr(end + 4);
            const ResponseHead head = parseResponseHead(header_);
            statusCode_ = head.status;
            statusText_ = head.statusText;
            hasContentLength_ = head.hasContentLength;
            contentLength_ = head.contentLength;
            return true;
        }
    }
    return true;
}

bool HttpConnection::request(const std::string& pathAndQuery, const std::string& extraHeaders)
{
    clearStop();
    error_ = 0;
    errorDetail_.clear();
    statusText_.clear();
    header_.clear();
    bodyStart_.clear();
    statusCode_ = -1;
    hasContentLength_ = false;
    contentLength_ = 0;
    // Counts this answer's body only. For a resumed file it is compared with the length of the
    // remaining part, not of the whole file.
    received_ = 0;
    fileProgress_ = 0;

    RequestHead head;
    head.host = host_;
    head.port = port_;
    head.proxy = !proxyHost_.empty();
    head.userAgent = userAgent_;
    head.pathAndQuery = pathAndQuery;
    head.extraHeaders = extraHeaders;
    request_ = buildRequestText(head);

    // A kept connection may have been closed by the server since the last answer: such a
    // connection is made again once, without counting as an attempt.
    for (int round = 0; round < 2; ++round)
    {
        // Noted before connect(), after which a socket is open either way. Both failures that lead
        // to a second round close the socket, so that round runs on a new connection.
        const bool reused = socket_ >= 0;
        if (!connect())
            return false;
        if (!sendAll(request_))
        {
            close();
            if (reused)
                continue;
            error_ = error::requestNotSent;
            errorDetail_ = "request not sent";
            return false;
        }
        // A new connection closed without a byte is not tried again: true is returned with the
        // socket closed, and receive() makes it httpError.
        if (readHead() || !reused)
            return true;
    }
    error_ = error::requestNotSent;
    return false;
}

void HttpConnection::countSpeed(std::uint64_t bytes)
{
    ModuleSettings& module = ModuleSettings::instance();
    // The module-wide count gets this connection's pause, so a wait it asks for can be ended by
    // stop(). It runs before valueMutex_ is taken, so status readers are not held up.
    module.count(bytes, [this](std::chrono::milliseconds duration) { pause(duration); });
    if (contentLength_ > 0)
        fileProgress_ = twoDecimals(static_cast<double>(received_) / contentLength_ * 100);
    std::unique_lock<std::mutex> lock(valueMutex_);
    speedBytes_ += bytes;
    const std::int64_t now = nowMs();
    speedElapsed_ += now - speedMark_;
    speedWindow_ += now - speedMark_;
    speedMark_ = now;
    const float limit = maxSpeed_;
    const int total = module.totalMaxSpeed();
    const bool limited = limit > 0 || total > 0;
    // A new figure is due after 50 ms with a limit set, after 3 seconds without one, at the
    // closing call with 0 bytes, or beyond 5000000 bytes. Other calls only add to the sums.
    if (!((limited && speedWindow_ > 50) || speedWindow_ > 3000 || (bytes == 0 && speedBytes_ > 0)
          || speedBytes_ > 5000000))
        return;
    // Bytes per millisecond times 1000/1024 gives kilobytes per second: 1024000 bytes in 1000 ms
    // come to about 1000. The minimum of 1 avoids a division by zero.
    double measured = speedBytes_ * 0.9765 / std::max<std::int64_t>(speedElapsed_, 1);
    // Without a total limit (0 or less) the updater's own applies.
    if (total <= 0 && limit > 0 && limit < measured)
    {
        // The time the bytes should have taken, less the time they took: 500000 bytes at a limit
        // of 100 should take 5120 ms, so after 3000 ms the wait is 2120. One wait is at most 3
        // seconds.
        const double wait = std::min(3000.0, speedBytes_ * 1.024 / limit - speedElapsed_);
        if (wait > 0)
        {
            // Released during the pause, or speed(), maxSpeed() and setMaxSpeed() would block for
            // as long as it lasts.
            lock.unlock();
            pause(std::chrono::milliseconds(static_cast<std::int64_t>(wait)));
            lock.lock();
            const std::int64_t after = nowMs();
            speedElapsed_ += after - speedMark_;
            speedMark_ = after;
        }
        measured = speedBytes_ * 0.9765 / std::max<std::int64_t>(speedElapsed_, 1);
    }
    speed_ = twoDecimals(measured);
    // Starting the sums again lets the figure follow the recent speed instead of an average over
    // the whole connection.
    if (speedElapsed_ > 60000 || speedBytes_ > 10000000)
    {
        speedBytes_ = 0;
        speedElapsed_ = 0;
    }
    speedWindow_ = 0;
}

int HttpConnection::writeBody(int fd, const ReceiveProgress& progress, std::uint64_t& bytesDownloaded)
{
    std::vector<char> buffer;
    buffer.reserve(kWriteBuffer);
    int writeError = 0;
    auto flush = [&] {
        // After the first failed write nothing more goes to the file, so no later block can land
        // behind a gap.
        if (!buffer.empty() && writeError == 0)
            writeError = platform::writeAll(fd, buffer.data(), buffer.size());
        buffer.clear();
    };
    auto take = [&](const char* bytes, std::size_t size) {
        buffer.insert(buffer.end(), bytes, bytes + size);
        if (buffer.size() >= kWriteBuffer)
            flush();
        received_ += size;
        bytesDownloaded += size;
        countSpeed(size);
        if (progress)
            progress(size);
    };
    // Without a declared length this never holds, and the loop runs until the connection closes or
    // fails, a stop, the idle limit or a write error.
    auto complete = [&] { return hasContentLength_ && received_ >= contentLength_; };

    // These bytes were read along with the head and are the start of the body, so they must be
    // written before anything from the socket.
    if (!bodyStart_.empty())
        take(bodyStart_.data(), bodyStart_.size());
    const std::uint32_t limit = ModuleSettings::instance().receiveTimeout;
    std::uint32_t idle = 0;
    int result = 0;
    char block[kReceiveBlock];
    while (!complete() && !stopping() && idle < limit && writeError == 0)
    {
        // While data keeps coming, take it without waiting; wait only when there is none.
        ssize_t n = ::recv(socket_, block, sizeof block, MSG_DONTWAIT);
        if (n > 0)
        {
            take(block, static_cast<std::size_t>(n));
            idle = 0;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        {
            if (n == 0)
            {
                errorDetail_ = "server closed after recving " + std::to_string(received_.load()) + " bytes";
                if (!complete())
                    errorDetail_ += ", http query = " + request_ + ", http header = " + header_;
                close();
                result = error::connectionClosed;
            }
            else
            {
                close();
                result = error::receiveFailed;
            }
            break;
        }
        const int ready = waitReadable();
        if (ready == 0)
        {
            // What has arrived goes to the file while the server is quiet, rather than staying in
            // memory through a long stall.
            flush();
            idle += kWaitMs;
            continue;
        }
        if (ready < 0)
        {
            errorDetail_ = "function select returned error: " + std::to_string(errno);
            close();
            result = error::pollFailed;
            break;
        }
        // Only an unbroken quiet stretch counts toward the limit, so a slow but steady body does
        // not time out.
        idle = 0;
    }
    flush();
    // Zero bytes forces a last speed figure for a body too short to have reached one of the
    // thresholds.
    countSpeed(0);
    if (writeError != 0 && result == 0)
    {
        // The body was not read to its end: the connection cannot carry another answer.
        close();
        errorDetail_ = std::string("cannot write the file: ") + std::strerror(writeError);
        // Called after close(), which may itself change errno.
        result = writeFailure(writeError);
    }
    if (result == 0 && idle >= limit && !complete())
    {
        errorDetail_ = "recv timeouted... ";
        close();
        result = error::receiveTimeout;
    }
    return result;
}

int HttpConnection::receive(const GameFolder& folder, const std::wstring& target, bool truncateOnFull,
                            const ReceiveProgress& progress, std::uint64_t& bytesDownloaded)
{
    // An error found while reading the head, such as pollFailed, is passed on and the target is
    // not opened.
    int result = error_;
    if (result == 0 && socket_ < 0)
        result = statusCode_ == 404 ? error::notFoundOnServer : error::httpError;
    else if (result == 0 && (statusCode_ == 200 || statusCode_ == 206))
    {
        if (!stopping())
        {
            const int fd = folder.openAppend(target, false);
            if (fd < 0)
            {
                // Kept before close() can overwrite errno.
                const int openError = errno;
                close();
                return writeFailure(openError);
            }
            // A whole answer to a range request starts the file again.
            if (statusCode_ == 200 && truncateOnFull)
                (void)::ftruncate(fd, 0);
            result = writeBody(fd, progress, bytesDownloaded);
            ::close(fd);
        }
    }
    else if (result == 0)
        result = statusCode_ == 404 ? error::notFoundOnServer : error::httpError;
    // An answer whose body was not read to its end leaves the connection unusable.
    if (result != 0 || stopping() || (statusCode_ != 200 && statusCode_ != 206))
        close();
    if (result != 0)
        error_ = result;
    return result;
}

int download_with_resume(const std::string& hashText, std::uint64_t& bytesDownloaded, HttpConnection& connection,
                         const std::wstring& serverPath, const GameFolder& folder, const std::wstring& target,
                         std::uint64_t expectedSize, const ReceiveProgress& progress, std::string& errorTexts,
                         bool firstAttempt, bool readOnlyCheck)
{
    connection.setCurrentFile(folder.path() + L"\\" + target);
    // Has to come before connecting: after an earlier stop keepGoing_ is still false, and the loop
    // below would not run even once.
    connection.setKeepGoing();
    auto appendText = [&](const std::string& text) { errorTexts += (errorTexts.empty() ? "" : "; ") + text; };
    std::uint64_t resumable = read_download_info(folder, target, expectedSize, hashText);
    int result = 0;
    if (expectedSize != 0 && resumable == expectedSize)
    {
        connection.setCurrentFile(L"");
        return 0;
    }
    // A record beyond the expected size cannot be continued. With an unknown size (0) any recorded
    // progress is dropped as well, and the file starts from nothing.
    if (resumable > expectedSize)
        resumable = 0;
    if (resumable == 0)
    {
        if (readOnlyCheck && folder.isReadOnly(target))
        {
            connection.setCurrentFile(L"");
            return error::fileNotDeleted;
        }
        folder.removeFile(target);
    }
    else if (progress && firstAttempt)
    {
        // Bytes from an earlier run are reported as progress in steps: 25000000 gives 10000000,
        // 10000000 and 5000000. bytesDownloaded leaves them out, as they were not transferred now.
        for (std::uint64_t left = resumable; left > 0;)
        {
            const std::uint64_t step = std::min(left, kResumeCreditStep);
            progress(step);
            left -= step;
        }
    }

    const std::string pathAndQuery = encodeRequestPath(serverPath) + requestQuery(hashText);
    if (!connection.connect())
    {
        result = connection.error();
        appendText(connection.attemptText());
    }
    else
    {
        for (int attempt = 1; connection.keepGoing(); ++attempt)
        {
            if (expectedSize != 0 && resumable == expectedSize)
                break;
            std::string extra;
            // The end is one past the last byte, which HTTP servers cut to the file's end: 300 of
            // 1000 sends "bytes=300-1000" and gets bytes 300 to 999.
            if (expectedSize != 0)
                extra = "Range: bytes=" + std::to_string(resumable) + "-" + std::to_string(expectedSize) + "\r\n";
            if (connection.request(pathAndQuery, extra))
            {
                // Written before the body, so that a transfer broken off midway already has its
                // record.
                write_download_info(folder, target, expectedSize, hashText);
                result = connection.receive(folder, target, resumable > 0, progress, bytesDownloaded);
                if (result == 0)
                    resumable = read_download_info(folder, target, expectedSize, hashText);
            }
            else
            {
                result = connection.error();
                // A failed request must not leave 0 here, or the test below could take it for
                // success.
                if (result == 0)
                    result = error::requestNotSent;
            }
            appendText(connection.attemptText());
            // A volume without room stays so: another attempt would only fail again.
            if ((resumable >= expectedSize && result == 0) || attempt >= kMaxAttempts || result == error::diskFull)
            {
                folder.removeFile(recordName(target));
                break;
            }
            resumable = read_download_info(folder, target, expectedSize, hashText);
            // The length just announced stands in for an unknown size, so later attempts can send
            // a range and tell when the file is whole.
            if (expectedSize == 0)
                expectedSize = connection.contentLength();
            // Starting again from 0 must not append to what an earlier attempt left.
            if (resumable > expectedSize || resumable == 0)
            {
                folder.removeFile(target);
                resumable = 0;
            }
            connection.pause(std::chrono::milliseconds(ModuleSettings::instance().attemptPause));
        }
    }
    connection.setCurrentFile(L"");
    return result;
}

} // namespace updatemodule
