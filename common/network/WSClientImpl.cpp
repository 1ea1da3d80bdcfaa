#include "common/network/WSClientImpl.h"

#include "common/Log.h"
#include "common/network/WSTransport.h"

#include <Poco/Exception.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>
#include <csignal>
#include <limits>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

namespace common::network {

namespace {

using Clock = std::chrono::steady_clock;
using Poco::Net::WebSocket;

// What may wait to be taken by the reader: a few of the largest messages.
constexpr std::size_t kIncomingFrames = 4096;
constexpr std::size_t kIncomingBytes = 4 << 20;
// A frame's header at its longest: two bytes, a 64-bit length and a mask.
constexpr std::size_t kLongestHeader = 14;
// What one step of the connection's thread reads, and writes, at most.
constexpr std::size_t kReadPerStep = 64 * 1024;
constexpr std::size_t kWritePerStep = 256 * 1024;
// Read on, once the bound is reached, while a handshake the server started is under way: its
// records may come behind a little of the server's data.
constexpr std::size_t kHandshakeReserve = 64 * 1024;
// What TLS wrote of its own (answers to key updates, say) may wait for the socket up to this
// much: reading, which makes it, pauses there.
constexpr std::size_t kTlsOutputBound = 64 * 1024;

// The socket never raises it (its writes say so), but a library the thread calls might.
void blockBrokenPipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool isClose(int flags)
{
    return (flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_CLOSE;
}

} // namespace

WSClientImpl::WSClientImpl(std::unique_ptr<WSTransport> transport, std::string received, const Limits& limits,
                           std::chrono::milliseconds closeTimeout, std::size_t maxPayload, Poco::Logger& logger)
    : limits_(limits)
    , closeTimeout_(closeTimeout)
    , logger_(logger)
    , transport_(std::move(transport))
    , received_(std::move(received))
    , reader_(maxPayload)
    , largestFrame_(maxPayload + kLongestHeader)
{
    thread_ = std::thread([this] { drive(); });
}

WSClientImpl::~WSClientImpl()
{
    stop();
    if (lost_ > 0)
        LOG_WARNING(logger_, "messages not sent: " << lost_);
}

bool WSClientImpl::sendFrame(const std::string& payload, int flags)
{
    std::string full;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (givenUp_ || closeQueued_ || stopping_ || ended_)
        {
            ++lost_;
            return false;
        }
        const std::size_t held = outgoingBytes_ + tlsOutputBytes_;
        if (outgoing_.size() < limits_.frames && held <= limits_.bytes && payload.size() <= limits_.bytes - held)
        {
            outgoing_.push_back({payload, flags});
            outgoingBytes_ += payload.size();
        }
        else
        {
            ++lost_;
            full = "the outgoing queue is full (" + std::to_string(outgoing_.size()) + " messages, "
                   + std::to_string(held) + " bytes)";
        }
    }
    if (!full.empty())
    {
        giveUp(0, full);
        return false;
    }
    wake_.raise();
    return true;
}

void WSClientImpl::sendClose()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closeQueued_)
            return;
        closeQueued_ = true;
        if (givenUp_ || stopping_ || ended_)
            return;
        static const std::string normalClosure("\x03\xe8", 2);
        outgoing_.push_back({normalClosure, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE});
    }
    wake_.raise();
}

WSClientImpl::Received WSClientImpl::receiveFrame(WebSocketFrame& frame, int& code, std::string& reason)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A give-up is answered once the connection's thread has handed over all it received.
    changed_.wait(lock, [this] { return !incoming_.empty() || readEnded_; });
    if (!incoming_.empty())
    {
        const bool wasFull = incoming_.size() >= kIncomingFrames || incomingBytes_ >= kIncomingBytes;
        frame = std::move(incoming_.front());
        incoming_.pop_front();
        incomingBytes_ -= frame.payload.size();
        lock.unlock();
        if (wasFull)
            wake_.raise();
        return Received::Frame;
    }
    if (givenUp_)
    {
        code = giveUpCode_;
        reason = giveUpReason_;
        return Received::GivenUp;
    }
    if (readFailure_)
        std::rethrow_exception(readFailure_);
    return Received::End;
}

void WSClientImpl::forceShutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        lost_ += outgoing_.size();
        outgoing_.clear();
        outgoingBytes_ = 0;
    }
    wake_.raise();
}

bool WSClientImpl::end()
{
    bool written = true;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closeQueued_)
            written = changed_.wait_for(lock, closeTimeout_, [this] { return closeWritten_ || ended_ || givenUp_; });
        graceful_ = true;
    }
    stop();
    return written;
}

void WSClientImpl::stop()
{
    forceShutdown();
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (thread_.joinable())
        thread_.join();
}

// The connection's thread.
void WSClientImpl::drive()
{
    blockBrokenPipeSignal();
    try
    {
        exchange();
    }
    catch (...)
    {
        endReading(std::current_exception());
    }
    finish();
}

void WSClientImpl::exchange()
{
    try
    {
        deliver(received_);
        received_.clear();
    }
    catch (...)
    {
        endReading(std::current_exception());
        return;
    }
    // One step in each direction, then a look at the stop.
    while (!stopping())
    {
        const Step reads = pumpReads();
        if (reads == Step::Ended)
            return;
        readOnward_ = reads == Step::More;
        const Step writes = pumpWrites();
        if (writes == Step::Ended)
            return;
        await(reads == Step::More || writes == Step::More);
    }
}

WSClientImpl::Step WSClientImpl::pumpReads()
{
    try
    {
        bool full = false;
        const std::size_t limit = std::min(allowance(full), kReadPerStep);
        if (limit == 0)
            return Step::Idle;
        if (!transport_->socketEnded())
            transport_->receive(limit);
        std::string bytes;
        transport_->read(bytes, limit);
        if (full)
            takenWhileFull_ += bytes.size();
        deliver(bytes);
        if (transport_->ended())
        {
            endReading(nullptr);
            return Step::Ended;
        }
        return bytes.empty() ? Step::Idle : Step::More;
    }
    catch (...)
    {
        endReading(std::current_exception());
        return Step::Ended;
    }
}

WSClientImpl::Step WSClientImpl::pumpWrites()
{
    bool more = false;
    try
    {
        std::size_t written = 0;
        for (;;)
        {
            if (!handedOver_ && inFlight_.empty() && !takeNext())
                break;
            if (!handedOver_ && !(handedOver_ = transport_->write(inFlight_)))
                break;
            if (!transport_->flush())
                break;
            written += inFlight_.size();
            frameWritten();
            if (written >= kWritePerStep)
            {
                more = true;
                break;
            }
        }
        transport_->flush(); // what TLS wrote of its own (the answer to a key update, say)
        countTlsOutput();
    }
    catch (const Poco::Exception& e)
    {
        giveUp(e.code(), e.displayText());
        return Step::Ended;
    }
    catch (const std::exception& e)
    {
        giveUp(-1, e.what());
        return Step::Ended;
    }
    if (sendTimedOut())
    {
        giveUp(0, "nothing could be sent for " + std::to_string(limits_.sendTimeout.count()) + " ms");
        return Step::Ended;
    }
    return more ? Step::More : Step::Idle;
}

// Until the socket or the owner has something for the thread, or a frame's time is up; not at
// all when a direction has more to do.
void WSClientImpl::await(bool busy)
{
    bool full = false;
    short events = 0;
    if (!transport_->socketEnded() && allowance(full) > 0)
        events |= POLLIN;
    if (transport_->pending())
        events |= POLLOUT;
    int wait = busy ? 0 : -1;
    if (!busy && waitingSince_)
    {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*waitingSince_ + limits_.sendTimeout - Clock::now());
        wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
    }
    // A socket with nothing asked of it is left out: its errors would wake the thread for good.
    pollfd watched[2] = {{events != 0 ? transport_->descriptor() : -1, events, 0}, {wake_.descriptor(), POLLIN, 0}};
    if (::poll(watched, 2, wait) > 0 && watched[1].revents != 0)
        wake_.clear();
}

void WSClientImpl::deliver(const std::string& bytes)
{
    if (bytes.empty())
        return;
    std::deque<WebSocketFrame> frames;
    reader_.feed(bytes.data(), bytes.size(), frames);
    if (frames.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (WebSocketFrame& frame : frames)
        {
            incomingBytes_ += frame.payload.size();
            incoming_.push_back(std::move(frame));
        }
    }
    changed_.notify_all();
}

bool WSClientImpl::takeNext()
{
    WebSocketFrame frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outgoing_.empty())
            return false;
        frame = std::move(outgoing_.front());
        outgoing_.pop_front();
        outgoingBytes_ -= frame.payload.size();
    }
    inFlight_ = encodeClientFrame(frame.payload, frame.flags);
    inFlightIsClose_ = isClose(frame.flags);
    if (!waitingSince_)
        waitingSince_ = Clock::now();
    return true;
}

// The frame, and all queued before it, went out: nothing waits.
void WSClientImpl::frameWritten()
{
    inFlight_.clear();
    handedOver_ = false;
    waitingSince_.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeWritten_ = closeWritten_ || inFlightIsClose_;
    }
    changed_.notify_all();
}

// Whether what waits to go out has waited the send time-out. A handshake the server started
// that waits behind data the reader has no room for yet, or that we are still reading our way
// to, is our own wait: the time starts again (a loaded machine may read slower than the time-out).
bool WSClientImpl::sendTimedOut()
{
    if (inFlight_.empty() && !transport_->pending())
    {
        waitingSince_.reset();
        return false;
    }
    const auto now = Clock::now();
    if (!waitingSince_ || ((heldByReader_ || readOnward_) && transport_->handshaking()))
        waitingSince_ = now;
    return now - *waitingSince_ >= limits_.sendTimeout;
}

// TLS's own bytes that wait for the socket count in the sending bound.
void WSClientImpl::countTlsOutput()
{
    const std::size_t own = transport_->ownPending();
    std::lock_guard<std::mutex> lock(mutex_);
    tlsOutputBytes_ = own;
}

// Given up: the whole frames of what the transport holds already are handed over too; what has
// not been read from the socket is left.
void WSClientImpl::deliverHeld()
{
    try
    {
        std::string bytes;
        transport_->read(bytes, std::numeric_limits<std::size_t>::max());
        deliver(bytes);
    }
    catch (...)
    {
        // What came before the failure is handed over; nothing more can be read.
    }
}

void WSClientImpl::endReading(std::exception_ptr failure)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (readEnded_)
            return;
        readEnded_ = true;
        readFailure_ = failure;
    }
    changed_.notify_all();
}

// The connection's last step: a close_notify after our close frame when the socket takes it
// at once, then the socket is shut down, which the server sees whoever still holds us.
void WSClientImpl::finish()
{
    bool clean = false;
    bool graceful = false;
    bool givenUp = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clean = closeWritten_ && !givenUp_ && !readFailure_;
        graceful = graceful_;
        givenUp = givenUp_ && !readEnded_;
    }
    if (givenUp)
        deliverHeld();
    if (clean && graceful)
        clean = settle();
    if (clean && !transport_->pending() && !transport_->handshaking())
    {
        try
        {
            transport_->closeNotify();
            transport_->flush();
        }
        catch (const Poco::Exception&)
        {
            // The server has gone already.
        }
    }
    ::shutdown(transport_->descriptor(), SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readEnded_ = true;
        ended_ = true;
        lost_ += outgoing_.size() + (inFlight_.empty() ? 0 : 1);
        outgoing_.clear();
        outgoingBytes_ = 0;
    }
    changed_.notify_all();
}

// Lets a handshake the server began (a renegotiation) end, within the close time-out; what
// comes meanwhile is let go, the connection being closed. Whether it ended.
bool WSClientImpl::settle()
{
    const auto deadline = Clock::now() + closeTimeout_;
    try
    {
        for (;;)
        {
            if (!transport_->socketEnded())
                transport_->receive();
            std::string ignored;
            transport_->read(ignored, kIncomingBytes);
            const bool flushed = transport_->flush();
            if (!transport_->handshaking() && flushed)
                return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || transport_->ended())
                return false;
            const short events = static_cast<short>((transport_->socketEnded() ? 0 : POLLIN) | (flushed ? 0 : POLLOUT));
            pollfd watched{events != 0 ? transport_->descriptor() : -1, events, 0};
            ::poll(&watched, 1, static_cast<int>(left));
        }
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void WSClientImpl::giveUp(int code, const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (givenUp_ || ended_)
            return;
        givenUp_ = true;
        giveUpCode_ = code;
        giveUpReason_ = reason;
        lost_ += outgoing_.size();
        outgoing_.clear();
        outgoingBytes_ = 0;
    }
    LOG_WARNING(logger_, reason << ": the connection is given up");
    changed_.notify_all();
    wake_.raise();
}

bool WSClientImpl::stopping()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_ || givenUp_;
}

// How many bytes the reader may still be given within its bound; 0 once it is reached.
std::size_t WSClientImpl::room()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (incoming_.size() >= kIncomingFrames || incomingBytes_ >= kIncomingBytes)
        return 0;
    return kIncomingBytes - incomingBytes_;
}

// How many bytes may be read now. Within the bound: the room left, or the rest of the frame
// begun, whichever is more, so that a frame larger than the room left comes whole and the
// bound is passed by one frame at most. Once it is reached (full): nothing, but for a handshake
// under way, which is read on within its reserve until the owner takes a frame. Nothing while
// TLS's own output waits at its bound.
std::size_t WSClientImpl::allowance(bool& full)
{
    const std::size_t free = room();
    full = free == 0;
    heldByReader_ = false;
    if (transport_->ownPending() >= kTlsOutputBound)
        return 0;
    if (!full)
    {
        takenWhileFull_ = 0;
        return std::max(free, largestFrame_ - std::min(largestFrame_, reader_.buffered()));
    }
    const std::size_t reserve =
        transport_->handshaking() ? kHandshakeReserve - std::min(kHandshakeReserve, takenWhileFull_) : 0;
    heldByReader_ = reserve == 0;
    return reserve;
}

} // namespace common::network
