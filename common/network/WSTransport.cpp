/*
 * Carries bytes between one socket and the code above it, either as they are or through an OpenSSL
 * session that never touches the socket itself. Inbound, receive() moves what the socket has into
 * a buffer (a memory BIO under TLS) and read() takes application bytes out of it. Outbound,
 * write() and the session's own records go into outgoing_, and flush() sends from there. No socket
 * call waits, so a caller repeats the steps as the socket becomes ready; after any step that can
 * make the session speak, flush() has to follow. Real failures leave as Poco exceptions.
 */
#include "common/network/WSTransport.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace common::network {

namespace {

// Also the least that must have been sent before flush() moves the rest of outgoing_ to the front.
constexpr std::size_t kChunk = 16 * 1024;
// The largest TLS record on the wire: TLS can read nothing of a record before it is whole.
constexpr std::size_t kTlsRecord = 5 + 16 * 1024 + 2048;

struct FreeContext
{
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// After a recv or send that failed: true to call again (interrupted), false when the socket
// has nothing more for now; throws a real failure.
bool interrupted(int error)
{
    if (error == EINTR)
        return true;
    if (error == EAGAIN || error == EWOULDBLOCK)
        return false;
    if (error == ECONNRESET || error == EPIPE)
        throw Poco::Net::ConnectionResetException(std::strerror(error), error);
    throw Poco::Net::NetException(std::strerror(error), error);
}

// SSL_get_error's answer, as its name.
const char* failureName(int failure)
{
    switch (failure)
    {
    case SSL_ERROR_SSL:
        return "SSL_ERROR_SSL";
    case SSL_ERROR_SYSCALL:
        return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_WANT_WRITE:
        return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_ZERO_RETURN:
        return "SSL_ERROR_ZERO_RETURN";
    default:
        return "an OpenSSL failure";
    }
}

// Before a call into the session: what it fails with is its own.
void clearFailures()
{
    // SSL_get_error looks at the thread's error queue: an entry left from an earlier call would
    // turn a plain "wants more input" into a failure.
    ERR_clear_error();
    errno = 0;
}

} // namespace

void WSTransport::FreeSession::operator()(ssl_st* session) const
{
    SSL_free(session);
}

WSTransport::Session WSTransport::clientSession(const std::string& host, const std::string& caFile)
{
    std::unique_ptr<SSL_CTX, FreeContext> context(SSL_CTX_new(TLS_client_method()));
    if (!context)
        throw Poco::Net::SSLContextException("cannot create a TLS context");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context.get(), "HIGH:!aNULL:!eNULL:!MD5:!RC4") != 1)
        throw Poco::Net::SSLContextException("cannot set the cipher list");
    // The end of the connection without a close_notify ends it as on plain ws: messages are
    // framed, so nothing is cut short unseen.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // After write() returns false the same bytes are offered again, perhaps from a string at
    // another address; without this mode OpenSSL refuses such a retry.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
        throw Poco::Net::SSLContextException("cannot use the system's certificate authorities");
    // The file adds to the system's authorities and does not replace them; an empty name leaves
    // the system's alone.
    if (!caFile.empty() && SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1)
    {
        ERR_clear_error();
        throw Poco::Net::SSLContextException("cannot load the trusted certificates", caFile);
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_verify_depth(context.get(), 9);

    // The session keeps its own reference to the context, so the local pointer may release it on
    // return.
    Session session(SSL_new(context.get()));
    if (!session)
        throw Poco::Net::SSLException("cannot create a TLS session");
    X509_VERIFY_PARAM* verify = SSL_get0_param(session.get());
    // "*.example.com" still matches a host, "w*.example.com" does not.
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    Poco::Net::IPAddress address;
    const bool literal = Poco::Net::IPAddress::tryParse(host, address);
    const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(verify, host.c_str(), host.size());
    if (set != 1)
        throw Poco::Net::SSLException("cannot check the server's name", host);
    // Server names only: an address is never sent as one.
    if (!literal && SSL_set_tlsext_host_name(session.get(), host.c_str()) != 1)
        throw Poco::Net::SSLException("cannot name the server", host);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out)
    {
        // Either may be null here, which BIO_free accepts.
        BIO_free(in);
        BIO_free(out);
        throw Poco::Net::SSLException("cannot create the TLS buffers");
    }
    // From here the session owns both buffers. An empty memory BIO asks for a retry instead of
    // reporting an end, which is why a lack of input shows up as SSL_ERROR_WANT_READ.
    SSL_set_bio(session.get(), in, out);
    SSL_set_connect_state(session.get());
    return session;
}

WSTransport::WSTransport(int socket, Session tls) : socket_(socket), tls_(std::move(tls))
{
}

WSTransport::~WSTransport() = default;

// One step of the handshake, for TLS only: false means that more must come from the server, so the
// caller flushes, receives and calls again. The output is collected before a failure is thrown, so
// that an alert for the server is already in outgoing_.
bool WSTransport::handshake()
{
    clearFailures();
    const int result = SSL_do_handshake(tls_.get());
    // Asked before collectTlsOutput(), whose BIO calls could disturb the state that the answer is
    // drawn from.
    const int error = SSL_get_error(tls_.get(), result);
    collectTlsOutput();
    if (result == 1)
        return true;
    if (error == SSL_ERROR_WANT_READ)
        return false;
    throwTlsFailure("the TLS handshake failed", error);
}

// Bytes received but not yet read. Under TLS these are still encrypted; what the session has
// decrypted and kept is not counted.
std::size_t WSTransport::held() const
{
    if (!tls_)
        return incoming_.size() - readAt_;
    return BIO_ctrl_pending(SSL_get_rbio(tls_.get()));
}

// The limit is on what is held in all, not on what one call takes: with most = 1000 and 400 held,
// at most 600 more are read. False means that the socket has ended, though held bytes may still be
// there to read.
bool WSTransport::receive(std::size_t most)
{
    // With a smaller limit a large record could never be completed, and the session would ask for
    // more input for good.
    if (tls_)
        most = std::max(most, kTlsRecord);
    char buffer[kChunk];
    for (std::size_t waiting = held(); !socketEnded_ && waiting < most;)
    {
        const ssize_t got = ::recv(socket_.get(), buffer, std::min(sizeof buffer, most - waiting), MSG_DONTWAIT);
        if (got < 0)
        {
            if (interrupted(errno))
                continue;
            break;
        }
        // The length asked for is above zero, so 0 can only be the peer's end of the stream.
        if (got == 0)
        {
            socketEnded_ = true;
            break;
        }
        waiting += static_cast<std::size_t>(got);
        if (!tls_)
            incoming_.append(buffer, static_cast<std::size_t>(got));
        else if (BIO_write(SSL_get_rbio(tls_.get()), buffer, static_cast<int>(got)) != got)
            throwTlsFailure("cannot buffer what the server sent", SSL_ERROR_SSL);
    }
    return !socketEnded_;
}

void WSTransport::read(std::string& text, std::size_t limit)
{
    if (!tls_)
    {
        // Taken from the front by moving a mark: the buffer is emptied once all of it is read.
        const std::size_t taken = std::min(limit, held());
        text.append(incoming_, readAt_, taken);
        readAt_ += taken;
        if (readAt_ == incoming_.size())
        {
            incoming_.clear();
            readAt_ = 0;
        }
        return;
    }
    char buffer[kChunk];
    std::size_t taken = 0;
    // One SSL_read gives at most one record, hence the loop. If the limit stops it, starved_ stays
    // false after the last successful read, because the session may still hold decrypted bytes.
    while (taken < limit && !tlsClosed_)
    {
        clearFailures();
        const int got = SSL_read(tls_.get(), buffer, static_cast<int>(std::min(sizeof buffer, limit - taken)));
        if (got > 0)
        {
            text.append(buffer, static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
            starved_ = false;
            continue;
        }
        const int error = SSL_get_error(tls_.get(), got);
        if (error == SSL_ERROR_WANT_READ)
        {
            starved_ = true;
            break;
        }
        if (error == SSL_ERROR_ZERO_RETURN)
        {
            tlsClosed_ = true;
            break;
        }
        collectTlsOutput(); // the alert that tells the server why
        throwTlsFailure("cannot read from the TLS session", error);
    }
    // Reading can make the session answer on its own, for example to a key update.
    collectTlsOutput();
}

// Under TLS starved_ tells of the last read(), so ask this after reading what receive() brought
// in.
bool WSTransport::ended() const
{
    if (!tls_)
        return socketEnded_ && held() == 0;
    // What is left of a record the server never finished cannot be read.
    return tlsClosed_ || (socketEnded_ && starved_);
}

// True means queued, not sent. On false nothing was accepted for good: offer the same bytes again
// once more input has been processed.
bool WSTransport::write(const std::string& bytes)
{
    // A zero-length SSL_write could not pass the written > 0 test below.
    if (bytes.empty())
        return true;
    if (!tls_)
    {
        outgoing_.append(bytes);
        queuedTotal_ += bytes.size();
        return true;
    }
    // Application data met inside a handshake that writing moved on would end the session.
    if (SSL_in_init(tls_.get()))
        return false;
    clearFailures();
    const int written = SSL_write(tls_.get(), bytes.data(), static_cast<int>(bytes.size()));
    const int error = SSL_get_error(tls_.get(), written);
    // Message data, so it is kept out of ownSpans_.
    collectTlsOutput(false);
    // Partial writes are not enabled, so a positive result covers the whole string.
    if (written > 0)
        return true;
    if (error == SSL_ERROR_WANT_READ)
        return false;
    throwTlsFailure("cannot write to the TLS session", error);
}

// True once everything queued is sent, false when the socket takes no more for now.
bool WSTransport::flush()
{
    while (sent_ < outgoing_.size())
    {
        const ssize_t sent =
            ::send(socket_.get(), outgoing_.data() + sent_, outgoing_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0)
        {
            if (interrupted(errno))
                continue;
            break;
        }
        sent_ += static_cast<std::size_t>(sent);
        sentTotal_ += static_cast<std::uint64_t>(sent);
    }
    // Spans are offsets into all bytes ever queued, so they stay right when outgoing_ is cleared
    // or shifted.
    while (!ownSpans_.empty() && ownSpans_.front().second <= sentTotal_)
        ownSpans_.pop_front();
    if (sent_ == outgoing_.size())
    {
        outgoing_.clear();
        sent_ = 0;
        return true;
    }
    // Moved to the front once half of it is sent: each byte is moved a bounded number of times.
    if (sent_ >= kChunk && sent_ >= outgoing_.size() / 2)
    {
        // With 40000 bytes in the buffer and 20000 sent, the other 20000 move: never more than are
        // dropped.
        outgoing_.erase(0, sent_);
        sent_ = 0;
    }
    return false;
}

bool WSTransport::handshaking() const
{
    return tls_ && SSL_in_init(tls_.get());
}

// Queues the close_notify once, behind whatever already waits in outgoing_. The server's own is
// not waited for, so the result of SSL_shutdown is not used, and errors it leaves are cleared.
void WSTransport::closeNotify()
{
    if (!tls_ || closeNotified_)
        return;
    closeNotified_ = true;
    ERR_clear_error();
    SSL_shutdown(tls_.get());
    ERR_clear_error();
    collectTlsOutput();
}

// Unsent bytes that the session produced itself, such as handshake records and alerts. With spans
// 0-500 and 2000-2100 and 300 bytes sent, that is 200 + 100 = 300. flush() drops spans that are
// wholly sent before it returns, which keeps the unsigned subtraction from wrapping.
std::size_t WSTransport::ownPending() const
{
    std::uint64_t own = 0;
    for (const auto& [begin, end] : ownSpans_)
        own += end - std::max(begin, sentTotal_);
    return static_cast<std::size_t>(own);
}

void WSTransport::collectTlsOutput(bool own)
{
    BIO* out = SSL_get_wbio(tls_.get());
    char buffer[kChunk];
    const std::uint64_t begin = queuedTotal_;
    for (;;)
    {
        const int got = BIO_read(out, buffer, sizeof buffer);
        if (got <= 0)
            break;
        outgoing_.append(buffer, static_cast<std::size_t>(got));
        queuedTotal_ += static_cast<std::uint64_t>(got);
    }
    if (!own || queuedTotal_ == begin)
        return;
    // A span that starts where the last one ends extends it: 0-500 followed by 500-700 becomes
    // 0-700.
    if (!ownSpans_.empty() && ownSpans_.back().second == begin)
        ownSpans_.back().second = queuedTotal_;
    else
        ownSpans_.emplace_back(begin, queuedTotal_);
}

void WSTransport::throwTlsFailure(const char* action, int failure) const
{
    // Saved first, as the calls below may change errno.
    const int savedErrno = errno;
    std::string reason = action;
    std::string queued;
    // Takes every queued error, oldest first, and joins them with "; ".
    for (unsigned long error; (error = ERR_get_error()) != 0;)
    {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        queued += std::string(queued.empty() ? "" : "; ") + text;
    }
    if (!queued.empty())
        reason += ": " + queued;
    else if (failure == SSL_ERROR_SYSCALL && savedErrno != 0)
        reason += std::string(": ") + std::strerror(savedErrno);
    else
        reason += std::string(": ") + failureName(failure) + " without a reason";
    // Adds why the certificate was refused, which the queued errors alone may tell only in general
    // terms.
    const long verified = SSL_get_verify_result(tls_.get());
    if (verified != X509_V_OK)
        reason += std::string(": ") + X509_verify_cert_error_string(verified);
    ERR_clear_error();
    throw Poco::Net::SSLException(reason);
}

} // namespace common::network
