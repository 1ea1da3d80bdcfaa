// A python peer of the bridge tests (bridge_peer.py): argv only, commands written to its
// standard input as JSON lines, its reports read from standard output as JSON lines with a
// time limit. Killed and reaped at the end.
#pragma once

#include "tests/support/PipedProcess.h"

#include <json/json.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace webtest {

using namespace std::chrono_literals;

class Peer
{
public:
    explicit Peer(const std::vector<std::string>& arguments) : process_("/usr/bin/python3", withScript(arguments)) {}

    void command(const Json::Value& value)
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        process_.writeLine(Json::writeString(builder, value));
    }

    // The next report; nothing when none comes within the limit or the peer has ended.
    std::optional<Json::Value> next(std::chrono::milliseconds limit = 30s)
    {
        const auto line = process_.readLine(limit);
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
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

    testsupport::PipedProcess process_;
};

} // namespace webtest
