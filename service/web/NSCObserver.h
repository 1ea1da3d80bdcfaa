// service::NSCObserver: the single observer of the notifications connector (the accounts
// manager). onConnected and onMessage come from the connection's receive thread;
// onDisconnected from whichever thread saw the connection end or an attempt fail.
#pragma once

#include <string>

namespace service {

class NSCObserver
{
public:
    virtual ~NSCObserver() = default;

    // The WebSocket to the notifications server is open.
    virtual void onConnected() = 0;
    // The connection ended, or an attempt failed.
    virtual void onDisconnected() = 0;
    // One whole message from the server.
    virtual void onMessage(const std::string& text) = 0;
};

} // namespace service
