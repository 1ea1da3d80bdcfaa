// common::network::Session: one TCP connection of the local link. It receives frames and hands
// each whole text to the communicator that made it, sends one frame per message, and carries
// the named properties the message logic sets ("type", "name", "user").
//
// Guarantees:
// - Every socket operation runs on the communicator's I/O thread. send() may be called from
//   any thread: frames are queued and written by the I/O thread one write at a time, in the
//   order of the calls, so frames never interleave.
// - Every pending read or write holds the session alive until its completion has run (or has
//   been discarded with the I/O service), so releasing a session never waits.
// - A session that fails (peer gone, socket error, broken frame) is marked closed, its socket
//   is closed and it is retired by its communicator, which reports it once.
// - Messages up to 65535 bytes go out and come in whole; a longer one is refused and logged.
// - Frames are handed on one per turn of the I/O thread: the frames of one read wait behind
//   the completions other sessions and the acceptor have ready, so a peer that pipelines many
//   requests delays the others by one request at a time, never by its whole backlog.
// - When the communicator sets a limit, a session whose queued and unwritten frames of its own
//   (answers, not what every page is told) would pass it is closed with a log line (its peer does
//   not read what it is sent); the frame that passed it and everything queued are dropped. A
//   frame every page is told (sendShared) that would pass the limit is not queued instead,
//   logged once until the session is half the limit behind again: others' requests never close a
//   page that reads. One that took nothing for kHeldWithoutProgress while such frames were left
//   out is closed as above. A state (sendState) is always queued: its newer ones take its place.
// - With a limit, a session whose unwritten frames of its own pass half of it is read no further
//   (its frames already read wait too) until they are written down to that bound: a peer slow to
//   take its answers asks nothing more meanwhile, and is not closed for its own answers. What
//   every page is told never holds its reading. One that takes nothing at all for
//   kHeldWithoutProgress is read again until it drains, and so closed at the limit.
// - For a peer behind by half the limit, a state (sendState) replaces the queued frame of its
//   key that has not begun to be written (the newest queued of it): what waits for a slow peer
//   ends on the newest of each state. A peer that keeps up hears every state.
#pragma once

#include "common/LogSource.h"
#include "common/network/CommunicatorObserver.h"
#include "common/network/OutgointMsgDestination.h"
#include "common/network/Property.h"
#include "common/network/SmartBuffer.h"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace common::network {

class Communicator;

class Session : public common::Property, public LogSource, public std::enable_shared_from_this<Session>
{
public:
    static constexpr std::chrono::seconds kHeldWithoutProgress{5};

    // Made only by communicators, always held by a shared pointer.
    explicit Session(Communicator& communicator);
    ~Session() override;

    // Unique in the process, never reused; the first session is 1.
    int id() const { return id_; }
    // "S[<id>, <type name>]", in front of log lines.
    std::string describe() const;

    // Arms the first read. I/O thread only; nothing once the session is closed.
    void startReading();
    // Queues text as one frame. False, sending nothing, when the session is closed, the text
    // is longer than 65535 bytes (logged as an error) or the frame passes the unsent limit
    // (logged; the session is closed). Any thread.
    bool send(const std::string& text);
    // The greeting's answer: queued and the handshake marked complete in one step, so that
    // every message sent by another thread once the flag shows goes out after the answer.
    bool sendAndCompleteHandshake(const std::string& text);
    // Queues text as the newest state of key: while the peer is behind by half the limit, a
    // queued frame of the key that is not being written yet takes it in its place; else as
    // send(). Any thread.
    bool sendState(const std::string& key, const std::string& text);
    // A frame every page of a kind is sent, not an answer of its own: it never holds the session's
    // reading, and past the limit it is not queued (logged once until the session catches up)
    // rather than closing the session. False when not queued.
    bool sendShared(const std::string& text);
    // A frame made once for every page it goes to: the sessions hold it, none copies it.
    using Frame = std::shared_ptr<const std::string>;
    // The text's frame; null (logged as an error) when longer than 65535 bytes.
    static Frame frameOf(const std::string& text);
    bool sendState(const std::string& key, const Frame& frame);
    bool sendShared(const Frame& frame);
    // Shuts the socket down and closes it, on the I/O thread (at once when called there); the
    // pending read then fails and the session is retired as a failed one, reported once.
    void close();

    void setHandshakeComplete() { handshakeComplete_ = true; }
    bool isHandshakeComplete() const { return handshakeComplete_; }
    // True while a read or a write of this session has not completed.
    bool hasPendingOperations() const { return readsInFlight_ > 0 || writesInFlight_ > 0; }
    bool isClosed() const { return closed_; }
    // Whether close() was asked or the session ended: whatever was to be done for it and has not
    // begun goes with it, though its retirement is still to come on the I/O thread.
    bool isClosing() const { return closeAsked_ || closed_; }
    // True when every frame queued so far has reached the socket and no write failed or was
    // dropped: what a client that must not lose a message waits for before it ends.
    bool allQueuedWritten() const;

    // Sessions alive in the process (for leak checks).
    static long instances();

    // The socket and its I/O service; communicators reach it on their I/O thread.
    struct Transport;
    Transport& transport() { return *transport_; }

private:
    // shared: a frame every page of a kind is sent (a state is one), not an answer of its own.
    bool queue(Frame frame, bool completesHandshake, const std::string* stateKey = nullptr, bool shared = false);
    // The unwritten bytes of its own frames; under outgoingMutex_.
    std::size_t ownUnsentLocked() const;
    // Whether reading waits for the unwritten frames to drain (marks it so). I/O thread.
    bool readingHeld();
    void resumeReading();
    // Gives the hold up once the peer took nothing for kHeldWithoutProgress. I/O thread.
    void watchHeldReading(std::uint64_t progress);
    void readNext();
    void onRead(const boost::system::error_code& error, std::size_t bytes);
    void deliverNextFrame();
    void failReading(const std::exception& e);
    // Writes what is queued; written: the bytes of the write that just completed.
    void writeQueued(std::size_t written = 0, std::size_t writtenShared = 0);
    void onWritten(const boost::system::error_code& error);
    void onError(const boost::system::error_code& error, bool fromRead);
    void closeSocket();

    Communicator* communicator_;
    std::unique_ptr<Transport> transport_;
    const std::size_t unsentLimit_;     // 0: none
    bool (*const writeGate_)(Session&); // the communicator's, asked before each write
    std::atomic<int> readsInFlight_{0};
    std::atomic<int> writesInFlight_{0};
    const int id_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> closeAsked_{false};
    std::atomic<bool> handshakeComplete_{false};
    std::unique_ptr<SmartBuffer<BUFF_MAX_SIZE>> receiveBuffer_;

    mutable std::mutex outgoingMutex_;
    std::deque<Frame> queued_;                            // frames waiting for the I/O thread
    std::deque<bool> queuedShared_;                       // by frame of queued_: one every page of a kind is sent
    std::size_t sharedUnsent_ = 0;                        // of unsentBytes_, those of such frames
    std::size_t writingShared_ = 0;                       // of the write in progress, those of such frames
    std::size_t sharedDropped_ = 0;                       // such frames not queued since it fell the whole limit behind
    std::chrono::steady_clock::time_point droppingSince_; // since when none was taken meanwhile
    std::uint64_t progressAtDrop_ = 0;                    // progress_ then
    bool writeScheduled_ = false;                         // a write is queued or in progress
    std::size_t unsentBytes_ = 0;                         // queued and being written
    bool unsentOverflow_ = false;                         // the limit was passed: nothing more is queued
    bool framesLost_ = false;                             // a write failed or queued frames were dropped
    std::vector<Frame> writing_;                          // frames of the write in progress (I/O thread)
    // By state key: its frame in queued_.
    std::map<std::string, std::size_t> queuedStates_;
    // Frames are not handed on until the unsent ones drain to half the limit.
    bool readingHeld_ = false;
    // The peer took nothing while held: it is read until it drains.
    bool holdGivenUp_ = false;
    // Parts of the writes the socket took: the measure of the peer's progress.
    std::uint64_t progress_ = 0;
    // Of the write in progress, what the socket took so far.
    std::size_t writingTaken_ = 0;
    // The write in progress was taken up to taken bytes; under outgoingMutex_.
    void noteTakenLocked(std::size_t taken);
};

// The session's "type"; None when missing. A value of another type is logged (root logger,
// error) as "exception: " and the cast error, and reads as None.
OutgointMsgDestination::Type getSessionType(const Session& session);
OutgointMsgDestination::Type getSessionType(const SessionPtr& session);
// The session's "name" (wide text) and "user" (UTF-8); empty when missing or of another type
// (logged like getSessionType).
std::wstring sessionName(const Session& session);
std::wstring sessionName(const SessionPtr& session);
std::string sessionUser(const Session& session);
std::string sessionUser(const SessionPtr& session);

} // namespace common::network
