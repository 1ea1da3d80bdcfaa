// EventsConnection: one updater's connection to the events listener, served on a pooled
// thread of the listener's TCP server. It reads frames and hands each text to the listener's
// routing; sends go out whole, one frame at a time, under the routing's lock.
// stop() may come from any thread: it always shuts the socket down, so the reading thread
// returns at once.
#pragma once

#include "common/network/SmartBuffer.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <atomic>
#include <memory>
#include <string>

namespace common::network {

class EventsHub;

class EventsConnection : public Poco::Net::TCPServerConnection
{
public:
    EventsConnection(const Poco::Net::StreamSocket& socket, std::shared_ptr<EventsHub> hub);
    ~EventsConnection() override;

    void run() override;

    // Writes text as one frame, every byte, within the send time-out. Throws on socket errors;
    // a text over 65535 bytes is refused (logged).
    void send(const std::string& text);
    // Ends the receive loop and shuts the socket down.
    void stop();

private:
    bool receiveOnce();
    void deliverFrames();

    std::atomic<bool> stopRequested_{false};
    std::shared_ptr<EventsHub> hub_;
    std::unique_ptr<SmartBuffer<>> receiveBuffer_;
};

template<class Connection>
class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    explicit ConnectionFactory(std::shared_ptr<EventsHub> hub) : hub_(std::move(hub)) {}

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override
    {
        return new Connection(socket, hub_);
    }

private:
    std::shared_ptr<EventsHub> hub_;
};

} // namespace common::network
