// common::network::WSClientImpl: one open WebSocket connection of the client. A thread of its
// own drives the socket, and the TLS session over it, in both directions: it alone is ever
// inside the session, so a key update or a renegotiation the server starts at any moment is
// carried out between two of its steps. Nobody else waits on the socket.
//
// Guarantees:
// - sendFrame never waits on the socket or the server. Frames go out in order. The queue is
//   bounded in frames and bytes, and what TLS wrote of its own that the socket has not taken
//   (answers to key updates, a renegotiation's messages) counts in the bytes: a frame that does
//   not fit gives the connection up.
// - What waits for the server, a frame or TLS's own bytes, that has not gone out within the
//   send time-out, or a write that fails, gives the connection up. A wait of our own making
//   is not the server's: while a handshake the server started waits behind its data that the
//   reader has no room for yet, the time-out starts again. Giving up is logged ("<reason>: the
//   connection is given up") and ends the connection at once; receiveFrame hands over every
//   whole frame received before it, then answers GivenUp. Every frame not written is counted,
//   and the count logged when the connection goes ("messages not sent: N").
// - Reading goes on while frames wait to go out, and writing while frames wait to be taken;
//   what waits to be taken is bounded: the server is read no further until the owner catches up.
//   All that is held of the server's data is that bound, one frame more (a frame larger than
//   the room left comes whole) and fixed buffers: the socket is read only as far as there is
//   room, and the kernel's window holds the server back.
// - TLS's own output is bounded too: reading, which makes it, pauses while 64 KiB of it waits
//   for the socket, so at most that, what one step reads (64 KiB and a record) makes, and one
//   record more are held.
// - Each step of the connection's thread does a bounded amount of work in each direction and
//   then looks at the stop: neither direction keeps the other waiting, and the send time-out
//   is judged whatever the reading does.
// - A TLS handshake the server starts is carried out by reading, whatever waits to be taken: it
//   is read on within a reserve (64 KiB) when the bound is reached; nothing is written
//   meanwhile.
// - The close frame (status 1000) is the last frame queued. The end of a connection whose close
//   frame went out is clean: a TLS close_notify follows it, unless the socket cannot take it at
//   once. A close_notify cannot go out in the middle of a handshake: at end(), one the server
//   began gets the close time-out to finish first. forceShutdown() and the destructor end the
//   connection without waiting on anything.
//
// Threads: sendFrame, sendClose and forceShutdown from any thread; receiveFrame from one reader;
// end from one thread, not the reader while it reads. The connection's thread calls nothing
// of its owner's.
#pragma once

#include "common/network/WakeEvent.h"
#include "common/network/WebSocketFrames.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Poco {
class Logger;
}

namespace common::network {

class WSTransport;

class WSClientImpl
{
public:
    struct Limits
    {
        std::size_t frames = 0;
        std::size_t bytes = 0;
        std::chrono::milliseconds sendTimeout{0};
    };

    enum class Received
    {
        Frame,
        End,
        GivenUp,
    };

    // transport: connected and upgraded. received: what came after the upgrade's answer.
    WSClientImpl(std::unique_ptr<WSTransport> transport, std::string received, const Limits& limits,
                 std::chrono::milliseconds closeTimeout, std::size_t maxPayload, Poco::Logger& logger);
    ~WSClientImpl();

    WSClientImpl(const WSClientImpl&) = delete;
    WSClientImpl& operator=(const WSClientImpl&) = delete;

    // False when the frame will not go out: the queue was full (which gives up), the
    // connection was given up or has ended, or its close frame is queued.
    bool sendFrame(const std::string& payload, int flags);
    // The close frame, once, whoever starts the closing.
    void sendClose();
    // Waits for the next frame of the server. End: the connection has ended, every frame before
    // the end taken. GivenUp: every frame before it taken; code and reason tell why. Throws what ended the reading (a TLS or
    // framing failure) once the frames before it are taken.
    Received receiveFrame(WebSocketFrame& frame, int& code, std::string& reason);
    // Ends the connection now; frames not written are only counted.
    void forceShutdown();
    // The close frame (when queued) gets the close time-out to go out; then the connection
    // ends. False when the close frame did not go out in time.
    bool end();

private:
    // What one step of a direction leaves.
    enum class Step
    {
        Idle,  // nothing more to do until the socket or the owner has something
        More,  // its share of the step is used up: more may be waiting
        Ended, // reading has ended, or the connection was given up
    };

    void drive();
    void exchange();
    Step pumpReads();
    Step pumpWrites();
    void await(bool busy);
    void deliver(const std::string& bytes);
    bool takeNext();
    void frameWritten();
    bool sendTimedOut();
    void countTlsOutput();
    void deliverHeld();
    void endReading(std::exception_ptr failure);
    void finish();
    bool settle();
    void giveUp(int code, const std::string& reason);
    bool stopping();
    std::size_t room();
    std::size_t allowance(bool& full);
    void stop();

    const Limits limits_;
    const std::chrono::milliseconds closeTimeout_;
    Poco::Logger& logger_;
    WakeEvent wake_;

    // The connection's thread alone.
    std::unique_ptr<WSTransport> transport_;
    std::string received_;
    FrameReader reader_;
    const std::size_t largestFrame_; // on the wire
    std::size_t takenWhileFull_ = 0; // of the handshake's reserve
    bool heldByReader_ = false;      // the bound is reached and the reserve, if any, spent
    bool readOnward_ = false;        // the last step read from the server
    std::string inFlight_;           // the encoded frame being written
    bool inFlightIsClose_ = false;
    bool handedOver_ = false; // inFlight_ is in the transport
    // Since when something (a frame, TLS's own bytes) waits to go out; none while nothing does.
    std::optional<std::chrono::steady_clock::time_point> waitingSince_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WebSocketFrame> outgoing_;
    std::size_t outgoingBytes_ = 0;
    std::size_t tlsOutputBytes_ = 0; // TLS's own, waiting in the transport
    std::deque<WebSocketFrame> incoming_;
    std::size_t incomingBytes_ = 0;
    bool closeQueued_ = false;
    bool closeWritten_ = false;
    bool stopping_ = false;
    bool graceful_ = false; // ended by end(): a handshake under way may finish before the close_notify
    bool givenUp_ = false;
    int giveUpCode_ = 0;
    std::string giveUpReason_;
    bool readEnded_ = false;
    std::exception_ptr readFailure_;
    bool ended_ = false; // the connection's thread is done
    std::size_t lost_ = 0;

    std::mutex joinMutex_;
    std::thread thread_;
};

} // namespace common::network
