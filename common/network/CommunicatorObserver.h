// The local link's callbacks, given by a communicator to each of its observers. Every call
// comes from the thread that runs the communicator's I/O (see ServerCommunicator and
// ClientCommunicator) and never with a communicator lock held, so an observer may send or
// close from inside it.
#pragma once

#include <memory>
#include <string>

namespace common::network {

class Session;
using SessionPtr = std::shared_ptr<Session>;

class CommunicatorObserver
{
public:
    // One whole frame arrived on the session.
    virtual void onMessageReceived(const SessionPtr& session, const std::string& text) = 0;
    // A server accepted a connection; the session is live and reading.
    virtual void onSessionAccepted(const SessionPtr& session) = 0;
    // A server's accept failed; the session is the one that was to receive the connection.
    virtual void onAcceptFailed(const SessionPtr& session) = 0;
    // A client's connection was established.
    virtual void onSessionConnected(const SessionPtr& session) = 0;
    // A client's connect attempt failed.
    virtual void onConnectFailed(const SessionPtr& session) = 0;
    // A live session ended and was retired; reported once per session.
    virtual void onSessionClosed(const SessionPtr& session) = 0;

protected:
    ~CommunicatorObserver() = default;
};

} // namespace common::network
