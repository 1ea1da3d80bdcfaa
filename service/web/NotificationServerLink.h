// service::NotificationServerLink: what the accounts manager needs of its connection to the
// notifications server: a first connect, sending texts, and a stop. The real one is
// service::NotificationServerConnector; tests put a scripted one in its place.
#pragma once

#include "common/UnicastNotifier.h"
#include "service/web/NSCObserver.h"

#include <string>

namespace service {

class NotificationServerLink : public UnicastNotifier<NSCObserver>
{
public:
    // Starts connecting; returns without waiting for the attempt.
    virtual void connect() = 0;
    // One text message; dropped when no connection is open. Never waits for an attempt.
    virtual void send(const std::string& text) = 0;
    // Ends the connection and every further attempt; returns when none is left running.
    virtual void stop() = 0;
};

} // namespace service
