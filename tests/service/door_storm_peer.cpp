// door-storm-peer <churn|idle> <seconds> <port,port,...> <count>: another account's storm on
// loopback doors until the time is up. churn: connects and closes without pause, round the ports;
// idle: keeps count connections open, spread over the ports, and opens a new one for each the
// other end closes. Prints "storming" once it began; exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A connected socket, or -1; a connect the other end does not take within a second is dropped.
int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

void churn(Clock::time_point end, const std::vector<std::uint16_t>& ports)
{
    while (Clock::now() < end)
    {
        for (std::uint16_t port : ports)
        {
            const int fd = connectTo(port);
            if (fd >= 0)
                ::close(fd);
        }
    }
}

void idle(Clock::time_point end, const std::vector<std::uint16_t>& ports, std::size_t count)
{
    std::vector<pollfd> held;
    std::size_t turn = 0;
    char buffer[4096];
    while (Clock::now() < end)
    {
        while (held.size() < count && Clock::now() < end)
        {
            const int fd = connectTo(ports[turn++ % ports.size()]);
            if (fd >= 0)
                held.push_back(pollfd{fd, POLLIN, 0});
        }
        if (::poll(held.data(), held.size(), 10) <= 0)
            continue;
        for (auto entry = held.begin(); entry != held.end();)
        {
            if (entry->revents != 0 && ::recv(entry->fd, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0)
            {
                ::close(entry->fd);
                entry = held.erase(entry);
            }
            else
                ++entry;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: %s <churn|idle> <seconds> <port,port,...> <count>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::atof(argv[2])));
    std::vector<std::uint16_t> ports;
    std::istringstream list(argv[3]);
    for (std::string port; std::getline(list, port, ',');)
        ports.push_back(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    if (ports.empty())
        return 2;
    std::printf("storming\n");
    std::fflush(stdout);
    if (mode == "churn")
        churn(end, ports);
    else
        idle(end, ports, static_cast<std::size_t>(std::atol(argv[4])));
    return 0;
}
