// service::CommunicatorZelvo: the service's local server. Starting at its base port it tries
// the base port and the ten after it (never beyond 65535), then a port the system gives, serves
// on the first that binds until shut down, and keeps the port it serves on in the settings store
// as "config.port" (clients read it as the value "port" of the product's Config key); the setting
// is 0 between attempts and after serving. So another account that holds the whole range keeps
// the service from none of its pages. When not even the system gives a port, start() returns
// with "config.port" 0.
//
// A connection has the standing its user has now: every request is judged when it comes, and a
// session whose user may no longer connect (the active session's user changed) is closed
// unheard. logind's state is watched (platform::LoginStateWatch): each change seen raises the
// standing's generation on the watch's thread and has the serving thread look at once; the
// active session's user is also looked at every kSessionCheckPeriod while serving, and at once
// when a request is refused. A look after a change closes every session of a user who may no
// longer connect, then tells the change (setSessionUserChange); when the user differs from the
// one last seen, only then does the updaters' port stop letting in the user the session left
// (setServedSessionUser). Nothing is sent to a session judged under an older generation before
// it is judged again; one whose user may not connect now is closed instead.
//
// Threads: start() and all serving run on the calling thread (the service thread), the change
// told there too; shutdown() and send() come from any thread (see ServerCommunicator).
#pragma once

#include "common/network/ServerCommunicator.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace setting {
class Settings;
class SettingsFactory;
} // namespace setting

namespace service {

class CommunicatorZelvo : public common::network::ServerCommunicator
{
public:
    static constexpr std::chrono::milliseconds kSessionCheckPeriod{250};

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
    // To every handshaken tray session whose peer is of user uid, root, this process's user or
    // never looked up.
    void sendToTraysOf(const std::string& text, unsigned uid);
    // The base send, unchanged (user filter, None reaches nobody); declared so that the form
    // above does not hide it.
    void send(const std::string& text, const common::network::SessionPtr& session,
              common::network::OutgointMsgDestination::Type type, const std::string& user) override;

    // A request of a user who may no longer connect is dropped and its session closed.
    void onMessageReceived(const common::network::SessionPtr& session, const std::string& text) override;

    // Called on the serving thread when the active session's user has changed, once the link
    // closed the sessions of those who may no longer connect. Set before start().
    void setSessionUserChange(std::function<void()> changed) { _sessionUserChanged = std::move(changed); }

    // The port of the first attempt.
    int basePort() const { return _basePort; }

protected:
    void onListening(std::uint16_t port) override;

private:
    struct SessionCheck;

    // Serves on port (0: one the system gives) until shut down; returns at once, logged, when
    // it cannot listen there.
    void serveOn(int port);
    void armSessionCheck();
    // Looks at the active session's user; at a change (of logind's state when stateChanged, or
    // of the user) closes whom it leaves out and tells it.
    void checkSessionUser(bool stateChanged = false);

    std::shared_ptr<setting::Settings> _settings;
    const int _basePort;
    std::atomic<bool> _done{false};
    std::function<void()> _sessionUserChanged;
    // A look the watch asked for waits on the serving thread.
    std::atomic<bool> _lookPosted{false};
    // The active session's user as the watch last read it (-1: none), so that a user left out
    // for a moment is noted even when the look comes after it is back.
    std::atomic<std::int64_t> _watchedUid{-1};
    void noteWhoTheWatchSawLeave();
    // Serving thread only.
    std::unique_ptr<SessionCheck> _sessionCheck;
};

} // namespace service
