#include "skin/helper/RelayClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace skin {

RelayClient::RelayClient(std::uint16_t port, const std::string& token)
{
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result;
    do
    {
        result = ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
    {
        const int error = errno;
        ::close(socket_);
        socket_ = -1;
        throw std::runtime_error("cannot reach the installer on port " + std::to_string(port) + ": "
                                 + std::strerror(error));
    }
    sendLine("", token);
}

RelayClient::~RelayClient()
{
    if (socket_ >= 0)
        ::close(socket_);
}

void RelayClient::onText(const std::string& text)
{
    sendLine("text ", text);
}

void RelayClient::onError(const std::string& text)
{
    sendLine("error ", text);
}

void RelayClient::sendResult(int result)
{
    sendLine("result ", std::to_string(result));
}

void RelayClient::sendLine(const std::string& kind, const std::string& text)
{
    std::string line = kind + text;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size())
    {
        const ssize_t n = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace skin
