// service::CommunicatorZelvo: the service's local server. Starting at its base port it tries
// the base port and the ten after it (never beyond 65535), serves on the first that binds
// until shut down, and keeps the port it serves on in the settings store as "config.port"
// (clients read it as the value "port" of the product's Config key); the setting is 0 between
// attempts and after serving. When no port of the range binds, start() returns with
// "config.port" 0.
//
// Threads: start() and all serving run on the calling thread (the service thread); shutdown()
// and send() come from any thread (see ServerCommunicator).
#pragma once

#include "common/network/ServerCommunicator.h"

#include <atomic>
#include <memory>
#include <string>

namespace setting {
class Settings;
class SettingsFactory;
} // namespace setting

namespace service {

class CommunicatorZelvo : public common::network::ServerCommunicator
{
public:
    // Takes a settings store from the factory; its failure ends the construction.
    CommunicatorZelvo(const setting::SettingsFactory& settingsFactory, int basePort);
    ~CommunicatorZelvo() override;

    // The listen loop with port fallback; returns when the server has shut down or the port
    // range is used up. Returns at once after a shutdown that came first.
    void start() override;
    bool onAccept(const common::network::SessionPtr& session, const boost::system::error_code& error) override;

    // With a session: to that session when it is handshaken, otherwise to nobody (logged as
    // an error). Without one: a broadcast to every handshaken session of the type, where None
    // means every handshaken session whatever its kind.
    // The broadcast is logged as "to TRAY", "to PLUGINS" or "to ALL". (The message logic
    // sends through ServerCommunicator::send, under which None reaches nobody.)
    void send(const std::string& text, const common::network::SessionPtr& session,
              common::network::OutgointMsgDestination::Type type);
    // The base send, unchanged (user filter, None reaches nobody); declared so that the form
    // above does not hide it.
    void send(const std::string& text, const common::network::SessionPtr& session,
              common::network::OutgointMsgDestination::Type type, const std::string& user) override;

    // The port of the first attempt.
    int basePort() const { return _basePort; }

private:
    std::shared_ptr<setting::Settings> _settings;
    const int _basePort;
    std::atomic<bool> _done{false};
};

} // namespace service
