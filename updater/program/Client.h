// Client: the updater's end of the events link, a TCP connection to the service's events
// listener on 127.0.0.1. A connection whose other end is not the service's
// (platform::checkServiceEnd) is closed before a byte is sent and reported as a failed connect.
// After connecting it sends the registration message and receives the
// service's commands on its own thread ("receive thread"), one frame at a time, handing each
// text to onMessage. Frames are those of the local link; sends go out one frame at a time
// from a 4096-byte buffer.
//
// Edges: a text that does not fit the send buffer is dropped ("Failed to pack message.") and
// the link stays; a send that fails on the socket closes the link (onDisconnected). When the
// service closes the connection the receive thread ends; the link itself is left to the owner.
//
// Threads: connect, disconnect and send may come from any thread but the receive thread
// (disconnect joins it); sends are serialised. onMessage runs on the receive thread,
// onConnected, onConnectFailed and onDisconnected on the thread that connects or disconnects.
// A derived class must call disconnect() in its own destructor.
#pragma once

#include "common/network/SmartBuffer.h"

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
class Logger;
namespace Net {
class StreamSocket;
}
} // namespace Poco

class Client : public Poco::Runnable
{
public:
    static constexpr std::size_t kSendBufferSize = 4096;

    Client();
    ~Client() override;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to 127.0.0.1:port (a connected link is closed first), starts the receive
    // thread and sends the registration message. A failure is logged and reported through
    // onConnectFailed; it never throws.
    void connect(std::uint16_t port);
    // Shuts the socket down, joins the receive thread and reports onDisconnected; nothing
    // when not connected.
    void disconnect();
    // False when not connected, when the text does not fit the buffer, or when sending failed.
    bool send(const std::string& text);
    bool isConnected() const;
    // True while the receive thread runs.
    bool isReceiving() const { return thread_.isRunning(); }

    int registrationId() const { return registrationId_; }
    void setRegistrationId(int id) { registrationId_ = id; }

    // The receive loop.
    void run() override;

protected:
    virtual void onMessage(const std::string& text) = 0;
    virtual void onConnected() = 0;
    virtual void onConnectFailed() = 0;
    virtual void onDisconnected() = 0;
    // {"registration_id": <id>}, with the run's token (RegistrationToken.h) when there is one.
    virtual std::string registrationMessage() const;

    static Poco::Logger& ipcLogger();

private:
    void receiveLoop(Poco::Net::StreamSocket& socket);
    void deliverFrames(common::network::SmartBuffer<kSendBufferSize>& buffer);
    // Joins a started receive thread once, even when it has ended on its own: the thread still
    // touches its Poco::Thread after its work returns. Does nothing on the receive thread.
    void joinReceiveThread();

    std::atomic<int> registrationId_{0};
    mutable std::recursive_mutex mutex_;
    std::shared_ptr<Poco::Net::StreamSocket> socket_;
    std::shared_ptr<Poco::Net::StreamSocket> receiveSocket_;
    std::unique_ptr<common::network::SmartBuffer<kSendBufferSize>> sendBuffer_;
    Poco::Thread thread_;
    std::atomic<bool> joinPending_{false};
};
