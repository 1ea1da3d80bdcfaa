// Peers for the WebSocket client's tests, on 127.0.0.1: a server that completes the upgrade and
// then never reads again (its receive buffer kept small, so writes to it soon block), and a
// listener whose backlog is full, so that a connect to it stays unanswered.
#pragma once

#include "common/network/WebSocketAccept.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// Answers the upgrade of every connection and then reads nothing more.
class StalledWebSocketServer
{
public:
    StalledWebSocketServer() : listener_(16, 64 * 1024)
    {
        port = listener_.port;
        thread_ = std::thread([this] { serve(); });
    }

    ~StalledWebSocketServer()
    {
        ::shutdown(listener_.descriptor(), SHUT_RDWR);
        thread_.join();
        for (int connection : connections_)
            ::close(connection);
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
        for (int connection : connections_)
        {
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(connection);
        }
        connections_.clear();
    }

    std::uint16_t port = 0;

private:
    void serve()
    {
        for (;;)
        {
            const int connection = ::accept4(listener_.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            if (!upgrade(connection))
            {
                ::close(connection);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connections_.push_back(connection);
            }
            changed_.notify_all();
        }
    }

    static bool upgrade(int connection)
    {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos)
        {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: "
                                   + common::network::webSocketAccept(header(request, "Sec-WebSocket-Key"))
                                   + "\r\n\r\n";
        return ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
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
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> connections_;
};

} // namespace wstest
