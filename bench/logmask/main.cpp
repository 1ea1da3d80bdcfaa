// The log channel's masking per kind of line: lines without a secret word (the usual case,
// which must stay a single scan), lines with a URL query, and lines holding secrets in JSON
// or in a command line, each sent through the channel as a program sends it. Prints
// "<kind> <ns per line> <MB/s>".
#include "common/LogMaskingChannel.h"

#include <Poco/Message.h>
#include <Poco/NullChannel.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Kind
{
    const char* name;
    std::string line;
};

std::string statusLine()
{
    return R"(S[ ]: msg SENT: {"name": "status", "data": {"services": [{"serviceId": 5, "status": "progress", )"
           R"("action": "install", "info": {"progress": "42.00", "speed": "1024.00", "size": 1048576, )"
           R"("downloaded": 440401, "fileName": "data/pack01.bin"}}]}})";
}

} // namespace

int main()
{
    const std::vector<Kind> kinds = {
        {"plain", statusLine()},
        {"long-plain", statusLine() + std::string(3000, 'x')},
        {"url", "Download 7 of https://cdn.example.test/game/1.0/pack01.bin?sig=abcdef&e=99 completed"},
        {"json-secret", R"(S[3, Plugin]. msg RCVD: {"name":"play","data":{"serviceId":5,"login":"joe",)"
                        R"("pass\u0077ord":"hunter2","accountId":"1234"}})"},
        {"command-line", R"(cmd : "C:\Games\Vale\game.exe" -login joe --password=hunter2 -token abc123 -fullscreen)"},
    };
    Poco::AutoPtr<common::LogMaskingChannel> channel(
        new common::LogMaskingChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel)));
    for (const Kind& kind : kinds)
    {
        const int rounds = 200000;
        const Poco::Message message("bench", kind.line, Poco::Message::PRIO_INFORMATION);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            channel->log(message);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-13s %9.1f ns/line %8.1f MB/s\n", kind.name, seconds * 1e9 / rounds,
                    static_cast<double>(kind.line.size()) * rounds / seconds / 1e6);
    }
    return 0;
}
