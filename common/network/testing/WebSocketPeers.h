// Peers for the WebSocket client's tests, on 127.0.0.1: a server, plain or TLS, that completes
// the upgrade and then never reads again (its receive buffer kept small, so writes to it soon
// block), and a listener whose backlog is full, so that a connect to it stays unanswered; the
// tests' CA and a server's certificate and TLS context, made once per test program.
#pragma once

#include "common/network/WebSocketAccept.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificates.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wstest {

// A listening TCP socket on 127.0.0.1, on a port of the system's choice.
class LoopbackListener
{
public:
    LoopbackListener(int backlog, int receiveBuffer = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error("no socket");
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 || ::listen(fd_, backlog) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0)
            throw std::runtime_error("no listener");
        port = ntohs(address_.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }

    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int descriptor() const { return fd_; }
    const sockaddr_in& address() const { return address_; }

    std::uint16_t port = 0;

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

// Its backlog holds one connection, which it makes itself: the kernel drops every later SYN.
class UnansweredListener
{
public:
    UnansweredListener() : listener_(0)
    {
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in& address = listener_.address();
        if (filler_ < 0 || ::connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("the backlog cannot be filled");
        port = listener_.port;
    }
    ~UnansweredListener() { ::close(filler_); }

    std::uint16_t port = 0;

private:
    LoopbackListener listener_;
    int filler_ = -1;
};

// The server's side of TLS: its certificate and key (PEM files).
class TlsServerContext
{
public:
    TlsServerContext(const std::string& certificate, const std::string& key)
        : context_(SSL_CTX_new(TLS_server_method()))
    {
        if (!context_ || SSL_CTX_use_certificate_chain_file(context_.get(), certificate.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(context_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the server's certificate cannot be loaded");
    }

    SSL_CTX* get() const { return context_.get(); }

private:
    struct Free
    {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    std::unique_ptr<SSL_CTX, Free> context_;
};

// The tests' CA and the server's certificate for 127.0.0.1, with its TLS context.
struct TlsPeer
{
    testsupport::TempFolder folder{"zelvo-wsclient-test"};
    testsupport::TestCertificates certificates{folder.path()};
    testsupport::TestCertificates::Pair server{certificates.server("server")};
    TlsServerContext context{server.certificate, server.key};
};

// Made on first use.
inline const TlsPeer& tlsPeer()
{
    static const TlsPeer peer;
    return peer;
}

// Answers the upgrade of every connection (over TLS when given a context) and then reads
// nothing more.
class StalledWebSocketServer
{
public:
    explicit StalledWebSocketServer(const TlsServerContext* tls = nullptr) : listener_(16, 64 * 1024), tls_(tls)
    {
        port = listener_.port;
        thread_ = std::thread([this] { serve(); });
    }

    ~StalledWebSocketServer()
    {
        ::shutdown(listener_.descriptor(), SHUT_RDWR);
        thread_.join();
        connections_.clear();
    }

    StalledWebSocketServer(const StalledWebSocketServer&) = delete;
    StalledWebSocketServer& operator=(const StalledWebSocketServer&) = delete;

    // Waits until that many upgrades were answered; whether they were.
    bool waitForUpgrades(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return connections_.size() >= count; });
    }

    // Resets every connection: a write blocked on it fails.
    void dropConnections()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const linger reset{1, 0};
        for (const std::unique_ptr<Connection>& connection : connections_)
            ::setsockopt(connection->descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        connections_.clear();
    }

    // A close frame (status 1000) on every connection, which still reads nothing; whether it
    // went out on each.
    bool sendClose()
    {
        const std::string frame{'\x88', '\x02', '\x03', '\xe8'};
        std::lock_guard<std::mutex> lock(mutex_);
        bool sent = true;
        for (const std::unique_ptr<Connection>& connection : connections_)
            sent = connection->write(frame) && sent;
        return sent;
    }

    std::uint16_t port = 0;

private:
    struct Connection
    {
        Connection(int fd, SSL* session) : descriptor(fd), tls(session) {}
        ~Connection()
        {
            SSL_free(tls);
            ::close(descriptor);
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        ssize_t read(char* buffer, std::size_t size) const
        {
            return tls ? SSL_read(tls, buffer, static_cast<int>(size)) : ::recv(descriptor, buffer, size, 0);
        }

        bool write(const std::string& bytes) const
        {
            if (tls)
                return SSL_write(tls, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
            return ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        }

        const int descriptor;
        SSL* const tls; // null for plain connections
    };

    void serve()
    {
        for (;;)
        {
            const int descriptor = ::accept4(listener_.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
            if (descriptor < 0)
                return;
            auto connection = std::make_unique<Connection>(descriptor, tls_ ? SSL_new(tls_->get()) : nullptr);
            if (connection->tls && (SSL_set_fd(connection->tls, descriptor) != 1 || SSL_accept(connection->tls) != 1))
                continue;
            if (!upgrade(*connection))
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connections_.push_back(std::move(connection));
            }
            changed_.notify_all();
        }
    }

    static bool upgrade(const Connection& connection)
    {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos)
        {
            const ssize_t n = connection.read(buffer, sizeof buffer);
            if (n <= 0)
                return false;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        return connection.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: "
                                + common::network::webSocketAccept(header(request, "Sec-WebSocket-Key")) + "\r\n\r\n");
    }

    static std::string header(const std::string& request, const std::string& name)
    {
        std::istringstream lines(request);
        std::string line;
        while (std::getline(lines, line))
        {
            if (line.compare(0, name.size() + 1, name + ":") == 0)
            {
                std::string value = line.substr(name.size() + 1);
                value.erase(0, value.find_first_not_of(' '));
                value.erase(value.find_last_not_of("\r ") + 1);
                return value;
            }
        }
        return {};
    }

    LoopbackListener listener_;
    const TlsServerContext* const tls_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

} // namespace wstest
