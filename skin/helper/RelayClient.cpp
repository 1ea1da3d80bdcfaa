/*
 * Keeps one blocking connection to the installer on the loopback address and sends it one line per
 * report. Construction is the handshake: connect, send the token, wait for the acknowledgement; an
 * object therefore exists only after the installer accepted it. After that nothing is read, and
 * reports go out in the order of the calls.
 */
#include "skin/helper/RelayClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace skin {

namespace {

const std::string kAcknowledgement = "ok";
// As long as the plug-in waits for the helper: by then it has closed its listener and every
// connection it did not take.
constexpr std::chrono::seconds kAcknowledgementTimeout{20};

} // namespace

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
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(socket_);
        socket_ = -1;
        throw std::runtime_error("cannot reach the installer on port " + std::to_string(port) + ": "
                                 + std::strerror(error));
    }
    // A failed send is not reported here; it shows up as a missing acknowledgement in the next
    // step.
    sendLine("", token);
    // The destructor does not run for a constructor that throws, so the socket has to be closed
    // here.
    try
    {
        awaitAcknowledgement();
    }
    catch (...)
    {
        closeSocket();
        throw;
    }
}

RelayClient::~RelayClient()
{
    closeSocket();
}

void RelayClient::closeSocket()
{
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}

void RelayClient::awaitAcknowledgement()
{
    // One fixed deadline for the whole line: bytes that trickle in do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + kAcknowledgementTimeout;
    std::string line;
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd peer{socket_, POLLIN, 0};
        // A negative timeout would make poll wait without end, so an expired deadline skips the
        // call and counts as "nothing ready".
        const int ready = left.count() > 0 ? ::poll(&peer, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (ready == 0)
            throw std::runtime_error("the installer did not acknowledge the token within "
                                     + std::to_string(kAcknowledgementTimeout.count()) + " seconds");
        char c = 0;
        // Reading byte by byte takes nothing from the connection beyond the line feed.
        const ssize_t n = ::recv(socket_, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("the installer closed the connection without acknowledging the token");
        if (c != '\n')
        {
            line += c;
            // The limit is three characters, enough for "ok" and a carriage return. A fourth one
            // before the line feed ends the wait at once.
            if (line.size() > kAcknowledgement.size() + 1)
                throw std::runtime_error("the installer answered something else than the acknowledgement");
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line != kAcknowledgement)
            throw std::runtime_error("the installer answered \"" + line + "\" instead of acknowledging the token");
        return;
    }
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
    // A line break inside a text would start a new report for the reader. "a\r\nb" goes out as
    // "a", two blanks and "b".
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size())
    {
        // Without MSG_NOSIGNAL, writing to a connection the installer has closed would raise
        // SIGPIPE and end this process. The loop is there because send may take just part of the
        // line.
        const ssize_t n = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace skin
