#include "common/network/Session.h"

#include "common/Log.h"
#include "common/network/Communicator.h"
#include "common/network/SessionTransport.h"
#include "common/network/StringPackerUnpacker.h"

#include <boost/any.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <Poco/Logger.h>

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace common::network {

namespace {

constexpr const char* kLoggerName = "common.session";
std::atomic<int> lastSessionId{0};
std::atomic<long> liveSessions{0};

// The peer went away or we closed the socket ourselves: not worth an error line.
bool isPeerGone(const boost::system::error_code& error)
{
    namespace e = boost::asio::error;
    return !error || error == e::eof || error == e::connection_reset || error == e::broken_pipe
           || error == e::operation_aborted || error == e::connection_aborted || error == e::not_connected
           || error == e::bad_descriptor;
}

// The kernel holds the acknowledgement of what was read for up to 40 ms, hoping to send it with an
// answer; a peer that sends small frames one after another (Nagle's rule, on by default) sends the
// next only once the last is acknowledged, so a page's burst of requests waited there. The kernel
// falls back to delaying on its own: asked again after every read.
void acknowledgeAtOnce(boost::asio::ip::tcp::socket& socket)
{
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
}

// Decrements an in-flight counter at the end of a completion, whatever happens in it.
class InFlight
{
public:
    explicit InFlight(std::atomic<int>& counter) : counter_(counter) {}
    ~InFlight() { --counter_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::atomic<int>& counter_;
};

template<class T>
bool readProperty(const Session& session, const std::string& key, T& value)
{
    boost::any any;
    if (!session.getProperty(key, any) || any.empty())
        return false;
    try
    {
        value = boost::any_cast<T>(any);
        return true;
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(Poco::Logger::root(), "exception: " << e.what());
        return false;
    }
}

} // namespace

Session::Session(Communicator& communicator)
    : LogSource(kLoggerName)
    , communicator_(&communicator)
    , transport_(std::make_unique<Transport>(communicator.ioContext()))
    , unsentLimit_(communicator.unsentLimit())
    , writeGate_(communicator.writeGate())
    , id_(++lastSessionId)
    , receiveBuffer_(std::make_unique<SmartBuffer<BUFF_MAX_SIZE>>())
{
    ++liveSessions;
    LOG_INFO(logger(), "Session CREATED (" << id_ << ")");
}

Session::~Session()
{
    LOG_INFO(logger(), describe() << ". DESTROYING");
    if (hasPendingOperations())
    {
        // Only when the I/O service discarded completions without running them.
        LOG_INFO(logger(), "numReads: " << readsInFlight_ << ",  numWrites: " << writesInFlight_);
    }
    closeSocket();
    communicator_ = nullptr;
    LOG_INFO(logger(), describe() << ". DESTROYED");
    --liveSessions;
}

long Session::instances()
{
    return liveSessions;
}

std::string Session::describe() const
{
    return "S[" + std::to_string(id_) + ", " + sessionTypeName(getSessionType(*this)) + "]";
}

void Session::startReading()
{
    readNext();
}

void Session::readNext()
{
    if (closed_)
        return;
    if (!transport_->socket.is_open())
    {
        // Closed by its owner on this thread, with no read left to fail: retire it here.
        onError(boost::asio::error::operation_aborted, true);
        return;
    }
    ++readsInFlight_;
    auto self = shared_from_this();
    transport_->socket.async_read_some(
        boost::asio::buffer(receiveBuffer_->tail(), receiveBuffer_->freeTail()),
        [self](const boost::system::error_code& error, std::size_t bytes) { self->onRead(error, bytes); });
}

void Session::onRead(const boost::system::error_code& error, std::size_t bytes)
{
    InFlight completed(readsInFlight_);
    if (error)
    {
        onError(error, true);
        return;
    }
    acknowledgeAtOnce(transport_->socket);
    try
    {
        receiveBuffer_->commit(bytes);
    }
    catch (const std::exception& e)
    {
        failReading(e);
        return;
    }
    deliverNextFrame();
}

bool Session::readingHeld()
{
    std::uint64_t progress = 0;
    {
        std::lock_guard<std::mutex> lock(outgoingMutex_);
        // Held by its own answers only: what every page is told, which others' requests make, never
        // keeps its own requests unread.
        if (unsentLimit_ == 0 || holdGivenUp_ || ownUnsentLocked() <= unsentLimit_ / 2)
            return readingHeld_ = false;
        if (readingHeld_)
            return true;
        readingHeld_ = true;
        progress = progress_;
    }
    watchHeldReading(progress);
    return true;
}

void Session::watchHeldReading(std::uint64_t progress)
{
    auto timer = std::make_shared<boost::asio::steady_timer>(transport_->io, kHeldWithoutProgress);
    auto self = shared_from_this();
    timer->async_wait([self, timer, progress](const boost::system::error_code& error) {
        if (error)
            return;
        std::uint64_t now = 0;
        {
            std::lock_guard<std::mutex> lock(self->outgoingMutex_);
            if (!self->readingHeld_)
                return;
            now = self->progress_;
            if (now == progress)
            {
                // It takes nothing at all: it is read again, and closed at the limit as before.
                self->holdGivenUp_ = true;
                self->readingHeld_ = false;
            }
        }
        if (now == progress)
            self->resumeReading();
        else
            self->watchHeldReading(now);
    });
}

void Session::deliverNextFrame()
{
    if (closed_)
        return;
    // Its answers not taken: its next requests wait in the socket, the writes resume them.
    if (readingHeld())
        return;
    if (!transport_->socket.is_open())
    {
        readNext();
        return;
    }
    bool more = false;
    try
    {
        std::string text;
        if (StringPackerUnpacker::unpack(*receiveBuffer_, text, more))
        {
            if (Communicator* communicator = communicator_)
                communicator->onMessageReceived(shared_from_this(), text);
        }
    }
    catch (const std::exception& e)
    {
        failReading(e);
        return;
    }
    if (!more)
    {
        readNext();
        return;
    }
    // One frame per turn: the frames this read brought wait behind what the other sessions and
    // the acceptor have ready, so one session's pipelined backlog never holds them up. Counted
    // as a read, so the session never shows as idle in between.
    ++readsInFlight_;
    auto self = shared_from_this();
    boost::asio::post(transport_->io, [self] {
        InFlight completed(self->readsInFlight_);
        self->deliverNextFrame();
    });
}

void Session::resumeReading()
{
    // Whatever state the socket is in: a closed one is retired by the read it would arm.
    ++readsInFlight_;
    auto self = shared_from_this();
    boost::asio::post(transport_->io, [self] {
        InFlight completed(self->readsInFlight_);
        self->deliverNextFrame();
    });
}

void Session::failReading(const std::exception& e)
{
    LOG_ERROR(logger(), "exception: " << e.what());
    onError(boost::system::error_code(), true);
    receiveBuffer_->reset();
}

Session::Frame Session::frameOf(const std::string& text)
{
    if (text.size() > kMaxFramePayload)
    {
        LOG_ERROR(Poco::Logger::get(kLoggerName), "Failed to pack message with size "
                                                      << text.size()
                                                      << ": message size is too big for packing with single call");
        return nullptr;
    }
    return std::make_shared<const std::string>(StringPackerUnpacker::frame(text));
}

bool Session::send(const std::string& text)
{
    return queue(frameOf(text), false);
}

bool Session::sendAndCompleteHandshake(const std::string& text)
{
    return queue(frameOf(text), true);
}

bool Session::sendState(const std::string& key, const std::string& text)
{
    return queue(frameOf(text), false, &key, true);
}

bool Session::sendShared(const std::string& text)
{
    return queue(frameOf(text), false, nullptr, true);
}

bool Session::sendState(const std::string& key, const Frame& frame)
{
    return queue(frame, false, &key, true);
}

bool Session::sendShared(const Frame& frame)
{
    return queue(frame, false, nullptr, true);
}

std::size_t Session::ownUnsentLocked() const
{
    return unsentBytes_ - std::min(unsentBytes_, sharedUnsent_);
}

bool Session::queue(Frame frame, bool completesHandshake, const std::string* stateKey, bool shared)
{
    if (closed_ || !frame)
        return false;
    bool overflowed = false;
    bool dropped = false;
    bool firstDropped = false;
    {
        std::lock_guard<std::mutex> lock(outgoingMutex_);
        if (closed_ || unsentOverflow_)
            return false;
        // Merged only for a peer behind by half the limit: one that keeps up hears every state.
        const bool behind = unsentLimit_ > 0 && unsentBytes_ > unsentLimit_ / 2;
        const auto state = stateKey && behind ? queuedStates_.find(*stateKey) : queuedStates_.end();
        if (state != queuedStates_.end())
        {
            Frame& older = queued_[state->second];
            unsentBytes_ = unsentBytes_ - std::min(unsentBytes_, older->size()) + frame->size();
            sharedUnsent_ = sharedUnsent_ - std::min(sharedUnsent_, older->size()) + frame->size();
            older = std::move(frame);
            return true;
        }
        const bool pastLimit = unsentLimit_ > 0 && unsentBytes_ + frame->size() > unsentLimit_;
        bool overflow = !shared && unsentLimit_ > 0 && ownUnsentLocked() + frame->size() > unsentLimit_;
        // What every page is told is not the peer's own doing: a page behind on it misses it
        // rather than being closed for what others asked, unless it took nothing meanwhile. A state
        // is kept (its newer ones take its place, so a peer holds one or two of each key).
        if (shared && !stateKey && pastLimit)
        {
            const auto now = std::chrono::steady_clock::now();
            if (sharedDropped_ == 0 || progress_ != progressAtDrop_)
            {
                droppingSince_ = now;
                progressAtDrop_ = progress_;
            }
            overflow = now - droppingSince_ >= kHeldWithoutProgress;
            dropped = !overflow;
            firstDropped = dropped && sharedDropped_++ == 0;
        }
        if (overflow)
        {
            unsentOverflow_ = overflowed = framesLost_ = true;
            queued_.clear();
            queuedShared_.clear();
            queuedStates_.clear();
        }
        else if (!dropped)
        {
            unsentBytes_ += frame->size();
            if (shared)
                sharedUnsent_ += frame->size();
            // The key names its newest frame: a merge replaces that one, never an older one
            // queued while the peer kept up, so the peer ends on the newest.
            if (stateKey)
                queuedStates_[*stateKey] = queued_.size();
            queued_.push_back(std::move(frame));
            queuedShared_.push_back(shared);
            // Under the queue's lock: whoever sees the flag queues behind this frame.
            if (completesHandshake)
                handshakeComplete_ = true;
            if (writeScheduled_)
                return true;
            writeScheduled_ = true;
        }
    }
    if (dropped)
    {
        if (firstDropped)
            LOG_WARNING(logger(), describe() << ". messages to every page are not queued while it is " << unsentLimit_
                                             << " bytes behind");
        return false;
    }
    if (overflowed)
    {
        // A peer that does not read what it asked for is not served at the cost of memory.
        LOG_ERROR(logger(), describe() << ". unsent messages pass " << unsentLimit_
                                       << " bytes: the peer does not read them; the session is closed");
        close();
        return false;
    }
    auto self = shared_from_this();
    boost::asio::dispatch(transport_->io, [self] { self->writeQueued(); });
    return true;
}

void Session::writeQueued(std::size_t written, std::size_t writtenShared)
{
    // Judged again at each write, not only at the queueing: what was queued before the peer's
    // user lost its standing is never written after.
    if (writeGate_ != nullptr && !closed_ && transport_->socket.is_open() && !writeGate_(*this))
    {
        LOG_WARNING(logger(), describe() << ". closed, queued messages dropped: its user may no longer connect");
        closeSocket();
    }
    bool resume = false;
    bool done = false;
    std::size_t missed = 0;
    {
        std::lock_guard<std::mutex> lock(outgoingMutex_);
        unsentBytes_ -= std::min(unsentBytes_, written);
        sharedUnsent_ -= std::min(sharedUnsent_, writtenShared);
        noteTakenLocked(written);
        writingTaken_ = 0;
        if (ownUnsentLocked() <= unsentLimit_ / 2)
            holdGivenUp_ = false;
        if (unsentBytes_ <= unsentLimit_ / 2)
            missed = std::exchange(sharedDropped_, 0);
        if (closed_ || queued_.empty() || !transport_->socket.is_open())
        {
            if (!queued_.empty())
                framesLost_ = true;
            queued_.clear();
            queuedShared_.clear();
            queuedStates_.clear();
            unsentBytes_ = 0;
            sharedUnsent_ = 0;
            writeScheduled_ = false;
            done = true;
        }
        else
        {
            writingShared_ = 0;
            for (std::size_t index = 0; index < queued_.size(); ++index)
                writingShared_ += queuedShared_[index] ? queued_[index]->size() : 0;
            writing_.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
            queued_.clear();
            queuedShared_.clear();
            queuedStates_.clear();
        }
        if (readingHeld_ && ownUnsentLocked() <= unsentLimit_ / 2)
        {
            readingHeld_ = false;
            resume = true;
        }
    }
    if (missed > 0)
        LOG_WARNING(logger(),
                    describe() << ". caught up: " << missed << " messages to every page were not queued for it");
    if (resume)
        resumeReading();
    if (done)
        return;
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(writing_.size());
    for (const Frame& frame : writing_)
        buffers.emplace_back(frame->data(), frame->size());
    ++writesInFlight_;
    auto self = shared_from_this();
    // Each part the socket takes is progress: a peer that reads steadily through a long write is
    // not taken for one that reads nothing.
    boost::asio::async_write(
        transport_->socket, buffers,
        [self](const boost::system::error_code& error, std::size_t taken) {
            {
                std::lock_guard<std::mutex> lock(self->outgoingMutex_);
                self->noteTakenLocked(taken);
            }
            return boost::asio::transfer_all()(error, taken);
        },
        [self](const boost::system::error_code& error, std::size_t) { self->onWritten(error); });
}

void Session::noteTakenLocked(std::size_t taken)
{
    if (taken <= writingTaken_)
        return;
    writingTaken_ = taken;
    ++progress_;
}

void Session::onWritten(const boost::system::error_code& error)
{
    InFlight completed(writesInFlight_);
    std::size_t written = 0;
    for (const Frame& frame : writing_)
        written += frame->size();
    writing_.clear();
    if (error)
    {
        {
            std::lock_guard<std::mutex> lock(outgoingMutex_);
            queued_.clear();
            queuedShared_.clear();
            queuedStates_.clear();
            unsentBytes_ = 0;
            sharedUnsent_ = 0;
            writeScheduled_ = false;
            framesLost_ = true;
        }
        onError(error, false);
        return;
    }
    writeQueued(written, std::exchange(writingShared_, 0));
}

bool Session::allQueuedWritten() const
{
    std::lock_guard<std::mutex> lock(outgoingMutex_);
    return !writeScheduled_ && !framesLost_;
}

void Session::close()
{
    closeAsked_ = true;
    auto self = shared_from_this();
    boost::asio::dispatch(transport_->io, [self] { self->closeSocket(); });
}

void Session::onError(const boost::system::error_code& error, bool fromRead)
{
    if (!fromRead && !isPeerGone(error))
    {
        LOG_ERROR(logger(),
                  "error in session (" << id_ << "). code: " << error.value() << ", msg: " << error.message());
    }
    closed_ = true;
    // Closing cancels the other pending operation, so nothing of this session lingers.
    closeSocket();
    if (Communicator* communicator = communicator_)
        communicator->onError(shared_from_this());
}

void Session::closeSocket()
{
    boost::system::error_code ignored;
    if (!transport_->socket.is_open())
        return;
    transport_->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    transport_->socket.close(ignored);
}

OutgointMsgDestination::Type getSessionType(const Session& session)
{
    OutgointMsgDestination::Type type = OutgointMsgDestination::None;
    return readProperty(session, "type", type) ? type : OutgointMsgDestination::None;
}

OutgointMsgDestination::Type getSessionType(const SessionPtr& session)
{
    return session ? getSessionType(*session) : OutgointMsgDestination::None;
}

std::wstring sessionName(const Session& session)
{
    std::wstring name;
    return readProperty(session, "name", name) ? name : std::wstring();
}

std::wstring sessionName(const SessionPtr& session)
{
    return session ? sessionName(*session) : std::wstring();
}

std::string sessionUser(const Session& session)
{
    std::string user;
    return readProperty(session, "user", user) ? user : std::string();
}

std::string sessionUser(const SessionPtr& session)
{
    return session ? sessionUser(*session) : std::string();
}

std::string sessionTypeName(int type)
{
    switch (type)
    {
    case OutgointMsgDestination::None:
        return "None";
    case OutgointMsgDestination::Plugin:
        return "Plugin";
    case OutgointMsgDestination::Tray:
        return "Tray";
    case OutgointMsgDestination::UI:
        return "UI";
    default:
        return "UNKNOWN";
    }
}

} // namespace common::network
