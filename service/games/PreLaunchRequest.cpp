#include "service/games/PreLaunchRequest.h"

#include "downloader/HostAddress.h"
#include "downloader/TlsClientContext.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace service {

namespace {

class AnswerTooLarge : public Poco::Exception
{
public:
    explicit AnswerTooLarge(std::size_t limit)
        : Poco::Exception("The pre-launch answer is larger than " + std::to_string(limit) + " bytes")
    {
    }
};

class RequestCut : public Poco::Exception
{
public:
    RequestCut() : Poco::Exception("The pre-launch request was cut") {}
};

// TLS writes to a socket that was shut down: the broken pipe is an error of the write, never
// the process's end.
void blockBrokenPipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string readBody(std::istream& in, std::size_t limit)
{
    std::string body;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    {
        body.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (body.size() > limit)
            throw AnswerTooLarge(limit);
    }
    return body;
}

} // namespace

// What the request's thread and its waiter share; the request itself is read-only.
struct PreLaunchRequest::Exchange
{
    explicit Exchange(Request r) : request(std::move(r)) {}
    ~Exchange() { closeHandle(); }

    // The thread's body; never throws.
    void run()
    {
        blockBrokenPipeSignal();
        try
        {
            finish(talk(), nullptr);
        }
        catch (...)
        {
            finish(std::nullopt, std::current_exception());
        }
    }

    Answer talk();

    // Keeps a second descriptor of the request's socket for the cut: it stays valid whatever
    // the thread closes, so the cut never reaches another file. Throws when cut already.
    void watch(int socket)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cut)
            throw RequestCut();
        handle = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (handle < 0)
            throw Poco::IOException("no descriptor to keep the pre-launch request's socket by");
    }

    bool isCut()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cut;
    }

    void checkpoint()
    {
        if (isCut())
            throw RequestCut();
    }

    void cutNow()
    {
        std::lock_guard<std::mutex> lock(mutex);
        cut = true;
        if (handle >= 0)
            ::shutdown(handle, SHUT_RDWR);
    }

    void sent(std::string text)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            head = std::move(text);
        }
        changed.notify_all();
    }

    void finish(std::optional<Answer> outcome, std::exception_ptr error)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            answer = std::move(outcome);
            failure = std::move(error);
            done = true;
            closeHandle();
        }
        changed.notify_all();
    }

    void closeHandle()
    {
        if (handle >= 0)
            ::close(handle);
        handle = -1;
    }

    const Request request;
    std::mutex mutex;
    std::condition_variable changed;
    int handle = -1;
    bool cut = false;
    std::optional<std::string> head;
    bool done = false;
    std::optional<Answer> answer;
    std::exception_ptr failure;
};

PreLaunchRequest::Answer PreLaunchRequest::Exchange::talk()
{
    const Poco::URI uri(request.url);
    Poco::URI target(uri);
    target.setQuery(std::string());
    target.setFragment(std::string());
    const std::string path = target.getPathEtc().empty() ? std::string("/") : target.getPathEtc();
    const Poco::Timespan timeout(std::chrono::duration_cast<std::chrono::microseconds>(request.timeout).count());

    // No socket cuts the host name's lookup: it is given up at the cut.
    const std::optional<Poco::Net::SocketAddress> found =
        vav::hostAddress(uri.getHost(), uri.getPort(), [this] { return isCut(); });
    if (!found)
        throw RequestCut();
    const Poco::Net::SocketAddress& address = *found;
    Poco::Net::StreamSocket tcp(address.family());
    watch(tcp.impl()->sockfd());
    tcp.connect(address, timeout);
    tcp.setReceiveTimeout(timeout);
    tcp.setSendTimeout(timeout);
    tcp.setNoDelay(true);
    checkpoint();
    // The handshake runs under the socket's receive time-out; the host name goes out as SNI and
    // is checked against the certificate. The session only talks over the connection made.
    Poco::Net::HTTPClientSession session(
        Poco::Net::SecureStreamSocket::attach(tcp, uri.getHost(), vav::clientContext()));

    Poco::Net::HTTPRequest message(request.method == "POST" ? Poco::Net::HTTPRequest::HTTP_POST
                                                            : Poco::Net::HTTPRequest::HTTP_GET,
                                   path, Poco::Net::HTTPMessage::HTTP_1_1);
    message.setHost(uri.getHost(), uri.getPort());
    message.setContentType("text/plain");
    message.set("User-Agent", "Poco");
    message.setContentLength(static_cast<std::streamsize>(request.body.size()));
    std::ostream& out = session.sendRequest(message);
    out << request.body;
    out.flush();
    std::ostringstream written;
    message.write(written);
    sent(written.str());

    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Answer received;
    received.body = readBody(in, request.answerLimit);
    received.status = static_cast<int>(response.getStatus());
    return received;
}

PreLaunchRequest::PreLaunchRequest(Request request)
    : _exchange(std::make_shared<Exchange>(std::move(request)))
    // The thread holds the exchange: it may outlive this object, never what it uses.
    , _thread([exchange = _exchange] { exchange->run(); })
{
}

PreLaunchRequest::~PreLaunchRequest()
{
    _exchange->cutNow();
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(_exchange->mutex);
        ended = _exchange->changed.wait_for(lock, kCutWait, [this] { return _exchange->done; });
    }
    // An ended thread has only its exit left: joined, nothing of it outlives the caller's wait.
    if (ended)
        _thread.join();
    else
        _thread.detach();
}

std::optional<PreLaunchRequest::Answer> PreLaunchRequest::await(const std::function<bool()>& stopped,
                                                                const std::function<void(const std::string&)>& onSent)
{
    bool reported = false;
    for (;;)
    {
        std::optional<std::string> head;
        {
            std::unique_lock<std::mutex> lock(_exchange->mutex);
            _exchange->changed.wait_for(lock, kStopStep,
                                        [&] { return _exchange->done || (_exchange->head && !reported); });
            if (_exchange->head && !reported)
                head = _exchange->head;
            else if (_exchange->done)
            {
                if (_exchange->failure)
                    std::rethrow_exception(_exchange->failure);
                return _exchange->answer;
            }
        }
        if (head)
        {
            reported = true;
            if (onSent)
                onSent(*head);
            continue;
        }
        if (stopped && stopped())
            break;
    }
    _exchange->cutNow();
    return std::nullopt;
}

} // namespace service
