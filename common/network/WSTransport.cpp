#include "common/network/WSTransport.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace common::network {

namespace {

constexpr std::size_t kChunk = 16 * 1024;
// Taken from the socket per receive(), so that the owner's bound on what waits to be read holds.
constexpr std::size_t kReceivePerCall = 64 * 1024;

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
    SSL_CTX_set_mode(context.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
        throw Poco::Net::SSLContextException("cannot use the system's certificate authorities");
    if (!caFile.empty() && SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1)
    {
        ERR_clear_error();
        throw Poco::Net::SSLContextException("cannot load the trusted certificates", caFile);
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_verify_depth(context.get(), 9);

    Session session(SSL_new(context.get()));
    if (!session)
        throw Poco::Net::SSLException("cannot create a TLS session");
    X509_VERIFY_PARAM* verify = SSL_get0_param(session.get());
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
        BIO_free(in);
        BIO_free(out);
        throw Poco::Net::SSLException("cannot create the TLS buffers");
    }
    SSL_set_bio(session.get(), in, out);
    SSL_set_connect_state(session.get());
    return session;
}

WSTransport::WSTransport(int socket, Session tls) : socket_(socket), tls_(std::move(tls))
{
}

WSTransport::~WSTransport() = default;

bool WSTransport::handshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(tls_.get());
    const int error = SSL_get_error(tls_.get(), result);
    collectTlsOutput();
    if (result == 1)
        return true;
    if (error == SSL_ERROR_WANT_READ)
        return false;
    throwTlsFailure("the TLS handshake failed");
}

bool WSTransport::receive()
{
    char buffer[kChunk];
    std::size_t taken = 0;
    while (!socketEnded_ && taken < kReceivePerCall)
    {
        const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0)
        {
            if (interrupted(errno))
                continue;
            break;
        }
        if (got == 0)
        {
            socketEnded_ = true;
            break;
        }
        taken += static_cast<std::size_t>(got);
        if (!tls_)
            incoming_.append(buffer, static_cast<std::size_t>(got));
        else if (BIO_write(SSL_get_rbio(tls_.get()), buffer, static_cast<int>(got)) != got)
            throw Poco::Net::SSLException("cannot buffer what the server sent");
    }
    return !socketEnded_;
}

void WSTransport::read(std::string& text, std::size_t limit)
{
    if (!tls_)
    {
        const std::size_t taken = std::min(limit, incoming_.size());
        text.append(incoming_, 0, taken);
        incoming_.erase(0, taken);
        return;
    }
    char buffer[kChunk];
    std::size_t taken = 0;
    while (taken < limit && !tlsClosed_)
    {
        ERR_clear_error();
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
        throwTlsFailure("cannot read from the TLS session");
    }
    collectTlsOutput();
}

bool WSTransport::ended() const
{
    if (!tls_)
        return socketEnded_ && incoming_.empty();
    // What is left of a record the server never finished cannot be read.
    return tlsClosed_ || (socketEnded_ && starved_);
}

bool WSTransport::write(const std::string& bytes)
{
    if (bytes.empty())
        return true;
    if (!tls_)
    {
        outgoing_.append(bytes);
        return true;
    }
    ERR_clear_error();
    const int written = SSL_write(tls_.get(), bytes.data(), static_cast<int>(bytes.size()));
    const int error = SSL_get_error(tls_.get(), written);
    collectTlsOutput();
    if (written > 0)
        return true;
    if (error == SSL_ERROR_WANT_READ)
        return false;
    throwTlsFailure("cannot write to the TLS session");
}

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
    }
    if (sent_ == outgoing_.size())
    {
        outgoing_.clear();
        sent_ = 0;
        return true;
    }
    if (sent_ > kReceivePerCall)
    {
        outgoing_.erase(0, sent_);
        sent_ = 0;
    }
    return false;
}

bool WSTransport::handshaking() const
{
    return tls_ && SSL_in_init(tls_.get());
}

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

void WSTransport::collectTlsOutput()
{
    BIO* out = SSL_get_wbio(tls_.get());
    char buffer[kChunk];
    for (;;)
    {
        const int got = BIO_read(out, buffer, sizeof buffer);
        if (got <= 0)
            break;
        outgoing_.append(buffer, static_cast<std::size_t>(got));
    }
}

void WSTransport::throwTlsFailure(const char* action) const
{
    std::string reason = action;
    const unsigned long error = ERR_get_error();
    if (error != 0)
    {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        reason += std::string(": ") + text;
    }
    const long verified = SSL_get_verify_result(tls_.get());
    if (verified != X509_V_OK)
        reason += std::string(": ") + X509_verify_cert_error_string(verified);
    ERR_clear_error();
    throw Poco::Net::SSLException(reason);
}

} // namespace common::network
