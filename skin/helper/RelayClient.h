// The helper's side of the relay to the installer plug-in: one TCP connection to 127.0.0.1 on
// the plug-in's port. The first line is the call's one-time token, which the plug-in answers
// with the line "ok" once it reads this connection; then one line per report: "text <caption>",
// "error <text>", "result <number>". Texts are UTF-8 with line breaks turned into blanks.
// Closing the connection tells the plug-in that the helper has ended.
#pragma once

#include "skin/helper/UninstallObserver.h"

#include <cstdint>
#include <string>

namespace skin {

class RelayClient : public UninstallObserver
{
public:
    // Connects, presents the token and waits up to 20 seconds for the plug-in's "ok"; throws
    // std::runtime_error when the plug-in cannot be reached or does not acknowledge the token
    // (it then reads somebody else's connection, or has given up waiting).
    RelayClient(std::uint16_t port, const std::string& token);
    ~RelayClient() override;
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    void onText(const std::string& text) override;
    void onError(const std::string& text) override;
    void sendResult(int result);

private:
    // A plug-in that went away loses the report; the uninstall itself goes on.
    void sendLine(const std::string& kind, const std::string& text);
    void awaitAcknowledgement();
    void closeSocket();

    int socket_ = -1;
};

} // namespace skin
