// Helpers for the service host's tests: a private machine root with a service configuration,
// a range of eleven free consecutive ports (with listeners of "other programs" to hold some of
// them), and a controller served on its own thread.
#pragma once

#include <fstream>

#include "common/network/testing/LinkTestSupport.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"
#include "service/host/CommunicatorZelvo.h"
#include "service/host/Controller.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace hosttest {

using namespace std::chrono_literals;

constexpr const char* kRegistryRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo";

// A listening socket on 127.0.0.1:port, as another program would hold it; -1 when it failed.
inline int listenOn(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// A port of 127.0.0.1 that the system handed out a moment ago.
inline int freePort()
{
    const int fd = listenOn(0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Eleven consecutive ports that were all free a moment ago; hold(n) keeps port base + n busy.
class PortRange
{
public:
    PortRange()
    {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(20000, 30000);
        for (int attempt = 0; attempt < 200; ++attempt)
        {
            const int candidate = pick(random);
            std::vector<int> probes;
            for (int i = 0; i <= 10; ++i)
                probes.push_back(listenOn(candidate + i));
            bool allFree = true;
            for (int fd : probes)
            {
                allFree = allFree && fd >= 0;
                if (fd >= 0)
                    ::close(fd);
            }
            if (allFree)
            {
                base = candidate;
                return;
            }
        }
        throw std::runtime_error("no free port range");
    }
    ~PortRange()
    {
        for (auto& held : _held)
            ::close(held.second);
    }
    PortRange(const PortRange&) = delete;
    PortRange& operator=(const PortRange&) = delete;

    bool hold(int offset)
    {
        const int fd = listenOn(base + offset);
        if (fd < 0)
            return false;
        _held[offset] = fd;
        return true;
    }

    int base = 0;

private:
    std::map<int, int> _held;
};

// A private machine root and the configuration of a service on it.
class ServiceEnvironment
{
public:
    ServiceEnvironment()
    {
        configuration->setString("settings.type", "registry");
        configuration->setString("settings.registry.root", kRegistryRoot);
        configuration->setString("gueServer.ports", std::to_string(freePort()));
        configuration->setString("tracking.events.file", root.path() + "/events.dat");
        configuration->setString("tracking.sysinfo.file", root.path() + "/sys-info.dat");
        configuration->setString("sysinfo.probe.root", root.path());
        // Collected a moment ago: no system-information report comes unless a test asks for one.
        std::ofstream(root.path() + "/sys-info.dat") << "os_name seeded\r\n";
        // A game configuration without games, so the configuration checks succeed quietly.
        std::ofstream(root.path() + "/games.xml")
            << "<config><versions service_version_min=\"\"/><installer url=\"\"/><icons url=\"\"/></config>";
        configuration->setString("game-info-reader.type", "local");
        configuration->setString("game-info-reader.local.location", root.path() + "/games.xml");
    }

    // The value "port" of the product's Config key, as clients read it; "" when absent.
    std::string publishedPort() const
    {
        platform::RegistryKey key(std::string(kRegistryRoot) + "\\Config", true);
        return key.exists("port") ? key.getString("port") : std::string();
    }

    platform::test::TestRoot root;
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration{new Poco::Util::MapConfiguration};
};

// A controller served on its own thread until stopped.
class RunningController
{
public:
    RunningController(Poco::Util::AbstractConfiguration& configuration,
                      std::function<void(service::ServerLogic&)> setup = nullptr)
        : controller(&configuration, true)
    {
        if (setup)
            controller.setLogicSetup(std::move(setup));
        _thread = std::thread([this] {
            controller.run();
            _ended = true;
        });
    }
    ~RunningController() { stop(); }

    // The port served on, or 0 when serving did not begin within the wait.
    int waitServing()
    {
        linktest::eventually([this] { return controller.communicator().localPort() != 0 || done(); });
        return controller.communicator().localPort();
    }
    void stop()
    {
        if (!_thread.joinable())
            return;
        controller.stop();
        _thread.join();
    }
    // Waits for run() to return by itself.
    bool waitEnded()
    {
        return linktest::eventually([this] { return _ended.load(); }, 60s);
    }
    bool done() const { return _ended; }

    service::Controller controller;

private:
    std::atomic<bool> _ended{false};
    std::thread _thread;
};

} // namespace hosttest
