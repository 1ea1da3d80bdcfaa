#include "RelayListener.h"

#include <ws2tcpip.h>

#include <stdexcept>

namespace skin {

namespace {

constexpr std::chrono::milliseconds kWaitStep{200};

void closeSocket(SOCKET& socket)
{
    if (socket != INVALID_SOCKET)
    {
        closesocket(socket);
        socket = INVALID_SOCKET;
    }
}

} // namespace

RelayListener::RelayListener()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        throw std::runtime_error("WSAStartup failed");
    started_ = true;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        const int error = WSAGetLastError();
        closeSocket(listener_);
        WSACleanup();
        started_ = false;
        throw std::runtime_error("Failed to listen on 127.0.0.1: " + std::to_string(error));
    }
    port_ = ntohs(address.sin_port);
}

RelayListener::~RelayListener()
{
    closeSocket(peer_);
    closeSocket(listener_);
    if (started_)
        WSACleanup();
}

int RelayListener::readable(SOCKET socket, std::chrono::milliseconds step)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval timeout = {static_cast<long>(step.count() / 1000), static_cast<long>((step.count() % 1000) * 1000)};
    const int ready = select(0, &set, nullptr, nullptr, &timeout);
    return ready < 0 ? -1 : ready;
}

bool RelayListener::acceptPeer(const std::string& token, Clock::time_point deadline)
{
    while (Clock::now() < deadline)
    {
        const int ready = readable(listener_, kWaitStep);
        if (ready < 0)
            return false;
        if (ready == 0)
            continue;
        peer_ = accept(listener_, nullptr, nullptr);
        if (peer_ == INVALID_SOCKET)
            continue;
        buffer_.clear();
        std::string first;
        bool timedOut = false;
        while (!takeLine(first) && Clock::now() < deadline && (receive(kWaitStep, timedOut) || timedOut))
            timedOut = false;
        if (!first.empty() && first == token)
        {
            closeSocket(listener_); // one peer per call
            return true;
        }
        closeSocket(peer_);
    }
    return false;
}

bool RelayListener::receive(std::chrono::milliseconds step, bool& timedOut)
{
    const int ready = readable(peer_, step);
    if (ready == 0)
    {
        timedOut = true;
        return false;
    }
    if (ready < 0)
        return false;
    char chunk[4096];
    const int received = recv(peer_, chunk, sizeof chunk, 0);
    if (received <= 0)
        return false;
    buffer_.append(chunk, static_cast<std::size_t>(received));
    return true;
}

bool RelayListener::takeLine(std::string& line)
{
    const std::size_t end = buffer_.find('\n');
    if (end == std::string::npos)
        return false;
    line = buffer_.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    buffer_.erase(0, end + 1);
    return true;
}

bool RelayListener::readLine(std::string& line)
{
    if (peer_ == INVALID_SOCKET)
        return false;
    for (;;)
    {
        if (takeLine(line))
            return true;
        bool timedOut = false;
        if (!receive(kWaitStep, timedOut) && !timedOut)
            return false;
    }
}

} // namespace skin
