// MessagesObserver: the subscriber of the updater events listener for one registration id
// (the game's manager). The listener calls it from the thread of the updater's connection,
// without holding its own lock, so a subscriber may send to the updater from inside a call.
#pragma once

#include <string>

namespace common::network {

class MessagesObserver
{
public:
    // An updater registered with the subscribed id (its waiting texts have been sent to it).
    virtual void onConnected() = 0;
    // The registered updater's connection ended.
    virtual void onDisconnected() = 0;
    // One event text from the registered updater.
    virtual void onMessage(const std::string& text) = 0;

protected:
    ~MessagesObserver() = default;
};

} // namespace common::network
