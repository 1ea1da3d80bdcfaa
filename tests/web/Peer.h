// A python peer of the bridge tests (bridge_peer.py): argv only, commands written to its
// standard input as JSON lines, its reports read from standard output as JSON lines with a
// time limit. Killed and reaped at the end.
#pragma once

#include <json/json.h>

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace webtest {

using namespace std::chrono_literals;

class Peer
{
public:
    explicit Peer(const std::vector<std::string>& arguments)
        : handle_(Poco::Process::launch("/usr/bin/python3", withScript(arguments), std::string(), &input_, &output_, nullptr))
    {
    }

    ~Peer()
    {
        try
        {
            input_.close();
            if (Poco::Process::isRunning(handle_))
                Poco::Process::kill(handle_);
            handle_.wait();
        }
        catch (...)
        {
            // Already reaped.
        }
    }

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void command(const Json::Value& value)
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        const std::string line = Json::writeString(builder, value) + "\n";
        input_.writeBytes(line.data(), static_cast<int>(line.size()));
    }

    // The next report; nothing when none comes within the limit or the peer has ended.
    std::optional<Json::Value> next(std::chrono::milliseconds limit = 30s)
    {
        const auto line = readLine(limit);
        if (!line)
            return std::nullopt;
        Json::Value value;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        if (!reader->parse(line->data(), line->data() + line->size(), &value, &errors))
            throw std::runtime_error("peer wrote: " + *line);
        return value;
    }

    // Reads reports until one satisfies the test, passing the others to skipped.
    std::optional<Json::Value> until(const std::function<bool(const Json::Value&)>& wanted,
                                     std::chrono::milliseconds limit = 30s,
                                     const std::function<void(const Json::Value&)>& skipped = nullptr)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto value = next(left);
            if (!value || wanted(*value))
                return value;
            if (skipped)
                skipped(*value);
        }
    }

private:
    static std::vector<std::string> withScript(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all{std::string(WEB_PEERS_DIR) + "/bridge_peer.py"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    std::optional<std::string> readLine(std::chrono::milliseconds limit)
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
            char chunk[65536];
            const int n = output_.readBytes(chunk, sizeof(chunk));
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    Poco::Pipe input_;
    Poco::Pipe output_;
    Poco::ProcessHandle handle_;
    std::string buffer_;
};

} // namespace webtest
