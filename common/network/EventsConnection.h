// EventsConnection: one updater's connection to the events listener, once the listener's
// accepting thread has read its registration and the hub has admitted it (reserved its id). It
// runs on a thread of its own: it registers, hands over the frames that came with the
// registration, then reads frames and hands each text to the hub; sends go out whole, one frame
// at a time, under the connection's own send lock (never the hub's: a peer that does not read
// holds only its own sends), each within the send time-out.
// stop() may come from any thread while the connection is known to the hub: it always shuts the
// socket down, so the reading thread returns at once. The socket is closed by the destructor,
// after the hub has forgotten the connection.
#pragma once

#include "common/network/SmartBuffer.h"
#include "platform/Folders.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace common::network {

class EventsHub;

class EventsConnection
{
public:
    // socket: connected, in blocking mode. received: what was read after the registration.
    // peerUid: the user of the updater's process, when it was known at accept.
    EventsConnection(platform::Descriptor socket, std::shared_ptr<EventsHub> hub, int admittedId,
                     std::string registration, std::unique_ptr<SmartBuffer<>> received,
                     std::optional<unsigned> peerUid = std::nullopt);
    // Frees the admitted id when run() never registered, and closes the socket.
    ~EventsConnection();

    EventsConnection(const EventsConnection&) = delete;
    EventsConnection& operator=(const EventsConnection&) = delete;

    // The connection's thread body; never throws.
    void run() noexcept;

    // Writes text as one frame, every byte, within the send time-out, under the connection's
    // own send lock (frames of two senders never interleave). Throws on socket errors and on
    // the time-out; a text over 65535 bytes is refused (logged).
    void send(const std::string& text);
    // The send lock, for writing several frames in a row with write().
    std::unique_lock<std::mutex> lockSends() { return std::unique_lock<std::mutex>(sendMutex_); }
    // send() for a caller that holds lockSends().
    void write(const std::string& text);
    // Ends the receive loop and shuts the socket down.
    void stop();
    bool stopping() const { return stopRequested_; }
    const std::optional<unsigned>& peerUid() const { return peerUid_; }

private:
    void serve();
    bool receiveOnce();
    void deliverFrames();

    std::atomic<bool> stopRequested_{false};
    std::mutex sendMutex_;
    platform::Descriptor socket_;
    std::shared_ptr<EventsHub> hub_;
    int admittedId_;
    std::string registration_;
    std::unique_ptr<SmartBuffer<>> receiveBuffer_;
    const std::optional<unsigned> peerUid_;
};

} // namespace common::network
