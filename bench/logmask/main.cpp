// The log channel's masking per kind of line: lines without a secret word (the usual case,
// which must stay a single scan), lines with a URL query, and lines holding secrets in JSON
// or in a command line, each sent through the channel as a program sends it. Prints
// "<kind> <ns per line> <MB/s>". The last kinds are 64 KB lines a page may send to make the
// masking slow; each must stay a few scans of its text.
#include "common/LogMaskingChannel.h"

#include <Poco/Message.h>
#include <Poco/NullChannel.h>

#include <algorithm>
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

std::string repeated(const std::string& piece, std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += piece;
    return text;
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
        // What a page may send to make the masking slow: 64 KB made of one piece again and again.
        {"question-marks", R"(msg RCVD: {"name":"zz","data":{"p":")" + std::string(65000, '?') + R"("}})"},
        {"queries", repeated("?token=abc&password=x&", 65000)},
        {"commented-keys", repeated(R"("token"/*)", 65000)},
        {"many-keys", repeated(R"("password1":"x",)", 65000)},
    };
    Poco::AutoPtr<common::LogMaskingChannel> channel(
        new common::LogMaskingChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel)));
    for (const Kind& kind : kinds)
    {
        // About 40 MB of each kind, at least 20 lines.
        const int rounds = static_cast<int>(std::max<std::size_t>(20, 40000000 / kind.line.size()));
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
