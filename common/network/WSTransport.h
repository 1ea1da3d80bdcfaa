// common::network::WSTransport: the bytes of one connection, plain or TLS, over a non-blocking
// socket. TLS runs on memory buffers: only this object reads or writes the socket, and the TLS
// session never touches it, so one thread at a time can drive both directions (a key update or
// a renegotiation the server starts is carried out within whichever call reads or writes).
//
// Guarantees:
// - No call waits: what the socket cannot take stays queued (pending()), what it has not
//   brought yet is simply not there. The owner polls descriptor() and calls again.
// - What was taken from the socket and not read yet is bounded by what the owner asks for (at
//   least one whole TLS record): the rest stays in the kernel, whose window holds the server back.
// - Nothing is written into a TLS handshake under way: a renegotiation the server asked for is
//   moved on by reading alone, which takes the server's data that comes before its answer.
// - What TLS writes of its own (an answer to a key update, a renegotiation's messages, an
//   alert), as opposed to what write() was given, is counted while it waits for the socket.
// - Writes to a socket the server has closed never raise SIGPIPE.
// - TLS failures throw Poco::Net::SSLException with OpenSSL's reason (and the certificate
//   check's, when that failed); socket failures throw Poco::Net::NetException.
//
// Threads: one at a time.
#pragma once

#include "platform/Folders.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

struct ssl_st;

namespace common::network {

class WSTransport
{
public:
    // What receive() takes by default.
    static constexpr std::size_t kReceiveStep = 64 * 1024;

    struct FreeSession
    {
        void operator()(ssl_st* session) const;
    };
    using Session = std::unique_ptr<ssl_st, FreeSession>;

    // A client session for wss://host that trusts the system's CAs and caFile (when given),
    // TLS 1.2 or later, and checks the certificate against the host name or address.
    static Session clientSession(const std::string& host, const std::string& caFile);

    // socket: connected and non-blocking, ours from now on. tls: null for plain connections.
    WSTransport(int socket, Session tls);
    ~WSTransport();

    WSTransport(const WSTransport&) = delete;
    WSTransport& operator=(const WSTransport&) = delete;

    int descriptor() const { return socket_.get(); }
    bool secure() const { return tls_ != nullptr; }

    // TLS: one step of the handshake; whether it is complete. What it wrote is pending.
    bool handshake();
    // Takes what the socket holds until most bytes wait to be read (TLS: at least one whole
    // record); false once the server has ended the connection.
    bool receive(std::size_t most = kReceiveStep);
    // Moves at most limit bytes of received cleartext to text. What TLS wrote meanwhile (an
    // answer to a key update, say) is pending.
    void read(std::string& text, std::size_t limit);
    // Whether the server ended the connection and every byte before the end was read.
    bool ended() const;
    // Whether the socket has nothing more to give: it need not be polled for reading.
    bool socketEnded() const { return socketEnded_; }
    // Queues bytes; false when TLS cannot take them yet (a handshake the server started is under
    // way): call again once reading has ended it.
    bool write(const std::string& bytes);
    // Sends what is queued as far as the socket takes it; whether nothing is left.
    bool flush();
    bool pending() const { return sent_ < outgoing_.size(); }
    // TLS: of what is queued, the bytes TLS wrote of its own, outside write().
    std::size_t ownPending() const;
    // TLS: whether a handshake is under way (a renegotiation the server asked for).
    bool handshaking() const;
    // TLS: the close_notify, once; nothing may be written after it. None in a handshake.
    void closeNotify();

private:
    std::size_t held() const;
    // own: written by TLS of its own, not for write().
    void collectTlsOutput(bool own = true);
    // With OpenSSL's reason: its error queue, else errno, else the kind of failure.
    [[noreturn]] void throwTlsFailure(const char* action, int failure) const;

    platform::Descriptor socket_;
    Session tls_;
    std::string incoming_; // cleartext of a plain connection, read up to readAt_
    std::size_t readAt_ = 0;
    std::string outgoing_; // bytes for the socket
    std::size_t sent_ = 0;
    // Counted over the connection's life: what was queued and what the socket took, and the
    // spans [begin, end) of TLS's own bytes not all taken yet.
    std::uint64_t queuedTotal_ = 0;
    std::uint64_t sentTotal_ = 0;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ownSpans_;
    bool socketEnded_ = false;
    bool tlsClosed_ = false; // the server's close_notify
    bool starved_ = false;   // TLS read all it could of what came
    bool closeNotified_ = false;
};

} // namespace common::network
