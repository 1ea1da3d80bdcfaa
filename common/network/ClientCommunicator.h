// common::network::ClientCommunicator: the connecting end of the local link, one connection at
// a time. connect() runs the I/O service on the calling thread for as long as the connection
// (or the attempt) lives; every completion and observer call of the client happens there.
// Ordinary messages are refused until the link's handshake is done. A connection whose other
// end is not the service's (platform::checkServiceEnd) is closed before a byte is sent, logged
// with why, and reported as a failed connect, as when nobody listens.
//
// disconnect() is sticky: it ends the connection or attempt in progress and makes every later
// connect() return at once without connecting, until allowConnect(). So a disconnect that
// races with the start of a connect is never lost.
//
// Threads: connect() on one thread at a time (the I/O thread while it runs); every other
// operation from any thread.
#pragma once

#include "common/network/Communicator.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace common::network {

class ClientCommunicator : public Communicator
{
public:
    ClientCommunicator();
    ~ClientCommunicator() override;

    // Stored for the next connect. host must be a numeric address ("127.0.0.1").
    void setEndpoint(const std::string& host, int port);
    // The host and port last set.
    std::pair<std::string, int> endpoint() const;
    // The user every later connection is made as (see platform::socketOfUser), so that the
    // server it reaches sees that user at its end; none: this process's own. A connection that
    // cannot be made as the user fails (access denied).
    void setSocketUser(std::optional<unsigned> uid);

    // Connects and serves the connection on this thread; returns when the attempt failed, the
    // session ended, or disconnect() was called. Throws std::invalid_argument for a host that
    // is not a numeric address; an error of the I/O service is thrown as it comes.
    void connect();
    // Closes the current session and the attempt in progress; connect() then returns. Sticky
    // (see above). Any thread, also from an observer call.
    void disconnect();
    // Lifts a disconnect so that connect() connects again.
    void allowConnect();

    // Sends on the current session when its handshake is complete (logged with password values
    // masked) and returns true; otherwise logs "First need to complete handshake." (warning)
    // and returns false. False also when the session can no longer send (closed, or a text
    // over 65535 bytes, logged).
    bool send(const std::string& text);
    // Sends on the current session whatever its handshake state; for the greeting.
    void sendUnchecked(const std::string& text);

    bool removeSession(const SessionPtr& session) override;

private:
    void onConnect(const SessionPtr& session, const boost::system::error_code& error);
    // Closes the session, with a logged reason, unless the service holds its other end.
    bool isServiceAtOtherEnd(const SessionPtr& session);
    boost::system::error_code openAsSocketUser(const SessionPtr& session);
    void closeConnectionOnIoThread(unsigned generation);

    std::string host_;
    int port_ = 0;
    std::optional<unsigned> socketUser_;
    SessionPtr current_;
    SessionPtr connecting_;
    bool disconnected_ = false;
    bool running_ = false;
    unsigned generation_ = 0; // one per connect(), so a late disconnect cannot hit the next one
};

} // namespace common::network
