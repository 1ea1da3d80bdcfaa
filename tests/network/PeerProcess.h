// A peer program started by a test (python3 scripts): argv only, its standard output read line
// by line with a time limit, killed and reaped at the end. Its standard input stays open until
// then, so a peer can notice that the test process has gone.
#pragma once

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

using namespace std::chrono_literals;

inline const std::string kPython = "/usr/bin/python3";

inline std::string peerScript(const std::string& name)
{
    return std::string(NETWORK_PEERS_DIR) + "/" + name;
}

class PeerProcess
{
public:
    PeerProcess(const std::string& command, const std::vector<std::string>& args,
                const Poco::Process::Env& env = Poco::Process::Env())
        : handle_(Poco::Process::launch(command, args, std::string(), &input_, &output_, nullptr, env))
    {
    }

    ~PeerProcess()
    {
        if (!exitCode_)
        {
            try
            {
                if (Poco::Process::isRunning(handle_))
                    Poco::Process::kill(handle_);
                handle_.wait();
            }
            catch (...)
            {
                // Already reaped.
            }
        }
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line of standard output, without its end; nullopt at the end of the output or
    // when none comes within the limit.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos)
            {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd entry{output_.readHandle(), POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[512];
            const int n = output_.readBytes(chunk, sizeof(chunk));
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The exit code once the program has ended within the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exitCode_ && std::chrono::steady_clock::now() < deadline)
        {
            const int code = handle_.tryWait();
            if (code != -1)
                exitCode_ = code;
            else
                std::this_thread::sleep_for(10ms);
        }
        return exitCode_;
    }

private:
    // Held open for the peer's life: a peer that watches its input ends with this process.
    Poco::Pipe input_;
    Poco::Pipe output_;
    Poco::ProcessHandle handle_;
    std::string buffer_;
    std::optional<int> exitCode_;
};

} // namespace nettest
