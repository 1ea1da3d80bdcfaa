// A notifications server for the tests whose TLS session never rests: every few milliseconds
// it updates its keys (TLS 1.3, asking for the client's update and not, in turn) or asks for a
// renegotiation (TLS 1.2), while it reads what the client sends and answers each subscribe and
// unsubscribe with an acknowledgment. One connection at a time, on one thread, with OpenSSL.
// It can also flood the client: notifications of a given size as fast as the socket takes
// them, over TLS or plain ws.
//
// Usage: tls-churn-peer <certificate.pem> <key.pem> <1.3|1.2|plain> <milliseconds between
//        churns, 0 for none> [flood=<payload bytes>[,<payload bytes>...]] [frames=<count>]
//        [hello-after=<count>] [behind=<bytes>]
//   flood=        after the upgrade, text frames of those sizes in turn until the client's close
//                 frame
//   frames=       that many frames of the flood only
//   hello-after=  (1.2) one renegotiation request, right after that many frames of the flood
//   behind=       with hello-after: that many bytes of the flood go out after the request before
//                 the client is read again, so that the handshake's answers come behind them
// It reports on stdout, a line each:
//   PORT <port>                          listening on 127.0.0.1
//   OPEN <n>                             connection n upgraded
//   TEXT <n> <text>                      a text message
//   CLOSE <n>                            a close frame, answered with one
//   ALERT <n> <read|write> <level> <description>
//   HELLO <n>                            the renegotiation request of hello-after went out
//   RENEGOTIATED <n>                     and the renegotiation it asked for is done
//   CHURNS <n> <count>                   key updates or renegotiations done, at the end
//   FLOODED <n> <frames>                 frames of the flood sent, at the end
//   END <n> <close_notify|eof|error: reason>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectionNumber = 0;

void report(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string tlsError()
{
    std::string all;
    for (unsigned long error; (error = ERR_get_error()) != 0;)
    {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        all += std::string(all.empty() ? "" : "; ") + text;
    }
    return all.empty() ? "no reason given" : all;
}

void onInfo(const SSL*, int where, int value)
{
    if ((where & SSL_CB_ALERT) == 0)
        return;
    report("ALERT " + std::to_string(connectionNumber) + ((where & SSL_CB_READ) ? " read " : " write ")
           + SSL_alert_type_string_long(value) + " " + SSL_alert_desc_string_long(value));
}

std::string acceptKey(const std::string& key)
{
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha1(), nullptr);
    unsigned char text[64];
    const int length = EVP_EncodeBlock(text, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
}

std::string headerValue(const std::string& request, const std::string& name)
{
    const std::size_t at = request.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return {};
    std::size_t begin = at + name.size() + 3;
    while (begin < request.size() && request[begin] == ' ')
        ++begin;
    return request.substr(begin, request.find("\r\n", begin) - begin);
}

std::string serverFrame(unsigned char first, const std::string& payload)
{
    std::string frame(1, static_cast<char>(first));
    if (payload.size() < 126)
        frame.push_back(static_cast<char>(payload.size()));
    else if (payload.size() < 65536)
    {
        frame.push_back(126);
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xff));
    }
    else
    {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
    return frame + payload;
}

// A notification for nobody, valid JSON of exactly size bytes (at least 80).
std::string floodText(std::size_t size, long number)
{
    const std::string head =
        R"({"name":"notification","userId":"flood-nobody","data":{"n":)" + std::to_string(number) + R"(,"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'f') + tail;
}

struct Settings
{
    bool tls13 = false;
    int every = 0;                  // ms between churns; 0: none
    std::vector<std::size_t> flood; // payload bytes of the flood's frames, in turn; none: no flood
    long frames = -1;               // of the flood; -1: until the close
    long helloAfter = -1;           // frames of the flood before the one renegotiation request
    std::size_t behind = 0;         // bytes of the flood after the request before the next read
};

class Connection
{
public:
    // context: null for plain ws.
    Connection(SSL_CTX* context, int socket, const Settings& settings)
        : socket_(socket)
        , tls_(context ? SSL_new(context) : nullptr)
        , settings_(settings)
    {
        if (tls_)
        {
            SSL_set_fd(tls_, socket_);
            SSL_set_accept_state(tls_);
            SSL_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
        handshakeDone_ = tls_ == nullptr;
        next_ = Clock::now() + std::chrono::milliseconds(settings_.every);
    }

    ~Connection()
    {
        report("CHURNS " + std::to_string(connectionNumber) + " " + std::to_string(churns_));
        if (!settings_.flood.empty())
            report("FLOODED " + std::to_string(connectionNumber) + " " + std::to_string(flooded_));
        report("END " + std::to_string(connectionNumber) + " " + end_);
        SSL_free(tls_);
        ::close(socket_);
    }

    // One turn; false once the connection has ended.
    bool turn()
    {
        short events = holdsReads() ? 0 : POLLIN;
        if (wantsWrite_ || (!writeWaitsForRead_ && (sentUpTo_ < outgoing_.size() || floodGoesOn())))
            events |= POLLOUT;
        int wait = 1000;
        if (open_ && settings_.every > 0)
            wait = static_cast<int>(std::max<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next_ - Clock::now()).count(), 0));
        pollfd watched{socket_, events, 0};
        ::poll(&watched, 1, wait);
        wantsWrite_ = false;
        writeWaitsForRead_ = false;
        if (!open_)
            return handshake();
        churn();
        if (helloSent_ && SSL_renegotiate_pending(tls_) == 0)
        {
            helloSent_ = false;
            report("RENEGOTIATED " + std::to_string(connectionNumber));
        }
        // The handshake's answers cannot be written behind a record that is half out: until
        // the renegotiation is done, the client's records are read only when none is.
        const bool readable = !(helloSent_ && writePending_) && !holdsReads();
        return (!readable || read()) && write();
    }

private:
    // Bytes of the session, or of the socket on plain ws; what failed goes to waitOrEnd.
    int receiveSome(char* buffer, int size)
    {
        return tls_ ? SSL_read(tls_, buffer, size) : static_cast<int>(::recv(socket_, buffer, size, 0));
    }

    int sendSome(const char* bytes, std::size_t size)
    {
        const int most = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
        return tls_ ? SSL_write(tls_, bytes, most) : static_cast<int>(::send(socket_, bytes, most, MSG_NOSIGNAL));
    }

    bool handshake()
    {
        if (!handshakeDone_)
        {
            const int result = SSL_do_handshake(tls_);
            if (result != 1)
                return waitOrEnd(result);
            handshakeDone_ = true;
        }
        char buffer[4096];
        const int got = receiveSome(buffer, sizeof buffer);
        if (got <= 0)
            return waitOrEnd(got);
        request_.append(buffer, static_cast<std::size_t>(got));
        if (request_.find("\r\n\r\n") == std::string::npos)
            return true;
        outgoing_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: "
                    + acceptKey(headerValue(request_, "Sec-WebSocket-Key")) + "\r\n\r\n";
        open_ = true;
        report("OPEN " + std::to_string(connectionNumber));
        return write();
    }

    void churn()
    {
        if (settings_.every <= 0 || Clock::now() < next_)
            return;
        next_ = Clock::now() + std::chrono::milliseconds(settings_.every);
        renegotiate();
    }

    // A key update, or a renegotiation request, sent now.
    void renegotiate()
    {
        bool started = false;
        if (settings_.tls13)
        {
            started =
                SSL_get_key_update_type(tls_) == SSL_KEY_UPDATE_NONE
                && SSL_key_update(tls_, requested_ ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) == 1;
            requested_ = !requested_;
        }
        else
            started = SSL_renegotiate_pending(tls_) == 0 && SSL_renegotiate(tls_) == 1;
        ERR_clear_error();
        if (started)
            ++churns_;
        // Sends the key update, or the HelloRequest, now.
        flushHandshake();
    }

    // What a handshake wrote goes out before anything else is written: false while the
    // socket cannot take it yet.
    bool flushHandshake()
    {
        const int result = SSL_do_handshake(tls_);
        handshakeUnsent_ = result != 1 && SSL_get_error(tls_, result) == SSL_ERROR_WANT_WRITE;
        wantsWrite_ = wantsWrite_ || handshakeUnsent_;
        ERR_clear_error();
        return !handshakeUnsent_;
    }

    bool read()
    {
        char buffer[16384];
        for (;;)
        {
            const int got = receiveSome(buffer, sizeof buffer);
            if (got <= 0)
                return waitOrEnd(got);
            received_.append(buffer, static_cast<std::size_t>(got));
            takeFrames();
        }
    }

    // Behind the renegotiation request, the client is read only once enough of the flood went out.
    bool holdsReads() const { return helloSent_ && sentBehind_ < settings_.behind; }

    bool floodGoesOn() const
    {
        return open_ && !settings_.flood.empty() && !closed_ && (settings_.frames < 0 || flooded_ < settings_.frames);
    }

    // As far as the socket takes it; the flood's next frame once all before it went out.
    bool write()
    {
        if (handshakeUnsent_ && !flushHandshake())
            return true;
        for (;;)
        {
            if (sentUpTo_ == outgoing_.size())
            {
                outgoing_.clear();
                sentUpTo_ = 0;
                if (!floodGoesOn())
                    return true;
                const std::size_t size = settings_.flood[static_cast<std::size_t>(flooded_) % settings_.flood.size()];
                outgoing_ = serverFrame(0x81, floodText(size, flooded_++));
                if (tls_ && flooded_ - 1 == settings_.helloAfter)
                {
                    renegotiate();
                    helloSent_ = true;
                    report("HELLO " + std::to_string(connectionNumber));
                    if (handshakeUnsent_)
                        return true;
                }
            }
            const int sent = sendSome(outgoing_.data() + sentUpTo_, outgoing_.size() - sentUpTo_);
            if (sent <= 0)
            {
                // A handshake under way waits for the client: no point in polling for writing.
                writeWaitsForRead_ = tls_ && SSL_get_error(tls_, sent) == SSL_ERROR_WANT_READ;
                writePending_ = tls_ && SSL_get_error(tls_, sent) == SSL_ERROR_WANT_WRITE;
                return waitOrEnd(sent);
            }
            sentUpTo_ += static_cast<std::size_t>(sent);
            writePending_ = false;
            if (helloSent_)
                sentBehind_ += static_cast<std::size_t>(sent);
            // A record at a time while the renegotiation is under way, each followed by a read.
            if (helloSent_ && !holdsReads())
                return true;
        }
    }

    // After a call that did not succeed: whether to go on.
    bool waitOrEnd(int result)
    {
        if (!tls_)
        {
            if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return true;
            end_ = result == 0 ? "eof" : std::string("error: ") + std::strerror(errno);
            return false;
        }
        switch (SSL_get_error(tls_, result))
        {
        case SSL_ERROR_WANT_READ:
            return true;
        case SSL_ERROR_WANT_WRITE:
            wantsWrite_ = true;
            return true;
        case SSL_ERROR_ZERO_RETURN:
            end_ = "close_notify";
            SSL_shutdown(tls_);
            return false;
        case SSL_ERROR_SYSCALL:
            end_ = ERR_peek_error() == 0 ? "eof" : "error: " + tlsError();
            return false;
        default:
            end_ = "error: " + tlsError();
            return false;
        }
    }

    void takeFrames()
    {
        for (;;)
        {
            if (received_.size() < 2)
                return;
            const auto at = [this](std::size_t i) { return static_cast<unsigned char>(received_[i]); };
            std::size_t header = 2;
            std::size_t size = at(1) & 0x7f;
            if (size == 126)
            {
                if (received_.size() < 4)
                    return;
                size = (std::size_t(at(2)) << 8) | at(3);
                header = 4;
            }
            else if (size == 127)
            {
                if (received_.size() < 10)
                    return;
                size = 0;
                for (std::size_t i = 2; i < 10; ++i)
                    size = (size << 8) | at(i);
                header = 10;
            }
            const bool masked = (at(1) & 0x80) != 0;
            const std::size_t maskAt = header;
            if (masked)
                header += 4;
            if (received_.size() < header + size)
                return;
            std::string payload = received_.substr(header, size);
            if (masked)
                for (std::size_t i = 0; i < payload.size(); ++i)
                    payload[i] = static_cast<char>(payload[i] ^ received_[maskAt + i % 4]);
            const unsigned opcode = at(0) & 0x0f;
            received_.erase(0, header + size);
            if (opcode == 1)
                text(payload);
            else if (opcode == 8)
            {
                report("CLOSE " + std::to_string(connectionNumber));
                closed_ = true;
                outgoing_ += serverFrame(0x88, payload);
            }
        }
    }

    void text(const std::string& payload)
    {
        report("TEXT " + std::to_string(connectionNumber) + " " + payload);
        for (const char* operation : {"subscribe", "unsubscribe"})
            if (payload.find(std::string("\"name\":\"") + operation + "\"") != std::string::npos)
                outgoing_ += serverFrame(0x81, std::string("{\"name\":\"acknowledgment\",\"data\":{\"operation\":\"")
                                                   + operation + "\",\"success\":true}}");
    }

    const int socket_;
    SSL* const tls_; // null on plain ws
    const Settings settings_;
    bool handshakeDone_ = false;
    bool open_ = false;
    bool closed_ = false; // the client's close frame came: no more of the flood
    bool wantsWrite_ = false;
    bool writeWaitsForRead_ = false;
    bool helloSent_ = false;
    bool writePending_ = false; // a record of ours is half out
    bool handshakeUnsent_ = false;
    bool requested_ = true;
    long churns_ = 0;
    long flooded_ = 0;
    std::size_t sentUpTo_ = 0;
    std::size_t sentBehind_ = 0; // of the flood, after the renegotiation request
    Clock::time_point next_;
    std::string request_;
    std::string received_;
    std::string outgoing_;
    std::string end_ = "eof";
};

} // namespace

// The options after the four arguments; false for one it does not know.
bool readOptions(int argc, char** argv, Settings& settings)
{
    for (int i = 5; i < argc; ++i)
    {
        const std::string option = argv[i];
        const std::size_t equals = option.find('=');
        const std::string name = option.substr(0, equals);
        const long value = equals == std::string::npos ? -1 : std::atol(option.c_str() + equals + 1);
        if (name == "flood" && value >= 80)
        {
            for (std::size_t at = equals; at != std::string::npos; at = option.find(',', at + 1))
            {
                const long size = std::atol(option.c_str() + at + 1);
                if (size < 80)
                    return false;
                settings.flood.push_back(static_cast<std::size_t>(size));
            }
        }
        else if (name == "frames" && value >= 0)
            settings.frames = value;
        else if (name == "hello-after" && value >= 0)
            settings.helloAfter = value;
        else if (name == "behind" && value >= 0)
            settings.behind = static_cast<std::size_t>(value);
        else
            return false;
    }
    return true;
}

int main(int argc, char** argv)
{
    Settings settings;
    if (argc < 5 || !readOptions(argc, argv, settings))
    {
        std::fprintf(stderr,
                     "usage: %s <certificate> <key> <1.3|1.2|plain> <milliseconds> [flood=<bytes>] [frames=<count>] "
                     "[hello-after=<count>] [behind=<bytes>]\n",
                     argv[0]);
        return 2;
    }
    settings.tls13 = std::strcmp(argv[3], "1.3") == 0;
    settings.every = std::atoi(argv[4]);
    SSL_CTX* context = nullptr;
    if (std::strcmp(argv[3], "plain") != 0)
    {
        context = SSL_CTX_new(TLS_server_method());
        const int version = settings.tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
        if (!context || SSL_CTX_use_certificate_chain_file(context, argv[1]) != 1
            || SSL_CTX_use_PrivateKey_file(context, argv[2], SSL_FILETYPE_PEM) != 1
            || SSL_CTX_set_min_proto_version(context, version) != 1
            || SSL_CTX_set_max_proto_version(context, version) != 1)
        {
            std::fprintf(stderr, "cannot set up TLS: %s\n", tlsError().c_str());
            return 1;
        }
        SSL_CTX_set_info_callback(context, onInfo);
    }
    // A client that goes away mid-write ends its connection, not the server.
    ::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("listen");
        return 1;
    }
    report("PORT " + std::to_string(ntohs(address.sin_port)));
    for (;;)
    {
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0)
            continue;
        ++connectionNumber;
        Connection connection(context, socket, settings);
        while (connection.turn())
        {
        }
    }
}
