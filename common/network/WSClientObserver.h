// The single observer of a WSClient in its asynchronous mode.
#pragma once

#include <string>

namespace common::network {

class WSClientObserver
{
public:
    virtual ~WSClientObserver() = default;
    // The receive thread started on an open connection.
    virtual void onConnected() = 0;
    // The connection ended, or a connect failed.
    virtual void onDisconnected() = 0;
    // A failure: the framework exception's code and display text, or -1 and a fixed text.
    virtual void onError(int code, const std::string& text) = 0;
    // One whole message.
    virtual void onMessageReceived(const std::string& text) = 0;
};

} // namespace common::network
