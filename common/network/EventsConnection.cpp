/*
 * Carries one updater's frames between its socket and the hub. run() wraps serve(), which attaches
 * to the hub, turns the admission into a registration and then loops over receiveOnce() and
 * deliverFrames() until the peer closes, a read fails or stop() is called. Sends may come from
 * other threads and meet the reading only at the socket.
 */
#include "common/network/EventsConnection.h"

#include "common/Log.h"
#include "common/network/EventsHub.h"
#include "common/network/StringPackerUnpacker.h"

#include <Poco/Exception.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace common::network {

EventsConnection::EventsConnection(platform::Descriptor socket, std::shared_ptr<EventsHub> hub, int admittedId,
                                   std::string registration, std::unique_ptr<SmartBuffer<>> received,
                                   std::optional<unsigned> peerUid)
    : socket_(std::move(socket))
    , hub_(std::move(hub))
    , admittedId_(admittedId)
    , registration_(std::move(registration))
    , receiveBuffer_(received ? std::move(received) : std::make_unique<SmartBuffer<>>())
    , peerUid_(peerUid)
{
}

EventsConnection::~EventsConnection()
{
    // Still set only when attach() refused or run() was never called; the id would otherwise stay
    // reserved and block its next registration.
    if (admittedId_ != 0)
        hub_->release(admittedId_);
    ::shutdown(socket_.get(), SHUT_RDWR);
    // Forgotten by the hub before the descriptor closes: nobody shuts a reused one down.
    hub_->onConnectionClosed(this);
}

void EventsConnection::run() noexcept
{
    try
    {
        serve();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(getIPCLogger(), "EventsConnection: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(getIPCLogger(), "EventsConnection: unknown exception");
    }
}

void EventsConnection::serve()
{
    if (!hub_->attach(this))
        return;
    const int id = admittedId_;
    // Cleared first because registerAdmitted() gives the reservation up itself; if kept, the
    // destructor could release the id after another connection had reserved it.
    admittedId_ = 0;
    hub_->registerAdmitted(this, id, registration_);
    if (stopRequested_)
        return;
    // Frames read together with the registration are already buffered, and recv() would wait for
    // new bytes before they were looked at.
    deliverFrames();
    while (!stopRequested_ && receiveOnce())
    {
    }
}

// One read and the frames it completes; false when the connection is over.
bool EventsConnection::receiveOnce()
{
    ssize_t received = 0;
    do
        received = ::recv(socket_.get(), receiveBuffer_->tail(), receiveBuffer_->freeTail(), 0);
    while (received < 0 && errno == EINTR);
    // After stop() a failed read is expected and not logged; zero bytes means the peer closed its
    // side.
    if (received < 0 && !stopRequested_)
        LOG_ERROR(getIPCLogger(), "EventsConnection: " << std::strerror(errno));
    if (received <= 0)
        return false;
    receiveBuffer_->commit(static_cast<std::size_t>(received));
    deliverFrames();
    return true;
}

void EventsConnection::deliverFrames()
{
    std::string text;
    bool more = true;
    while (more && !stopRequested_)
    {
        if (!StringPackerUnpacker::unpack(*receiveBuffer_, text, more))
            return;
        hub_->onMessage(this, text);
    }
}

void EventsConnection::send(const std::string& text)
{
    std::lock_guard<std::mutex> lock(sendMutex_);
    write(text);
}

void EventsConnection::write(const std::string& text)
{
    if (text.size() > kMaxFramePayload)
    {
        LOG_ERROR(getIPCLogger(),
                  "Failed to pack message: message size is too big for packing with single call, size " << text.size());
        return;
    }
    const std::string frame = StringPackerUnpacker::frame(text);
    // One deadline covers the whole frame, so a peer that takes it in small pieces does not gain
    // time with each piece.
    const auto deadline = std::chrono::steady_clock::now() + hub_->limits().sendTimeout;
    std::size_t sent = 0;
    while (sent < frame.size())
    {
        const ssize_t n = ::send(socket_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            throw Poco::IOException("the updater's connection accepts no more data", std::strerror(errno));
        // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired. A poll()
        // interrupted by a signal returns -1 and goes round again with the time recomputed.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd writable{socket_.get(), POLLOUT, 0};
        if (left <= 0 || ::poll(&writable, 1, static_cast<int>(left)) == 0)
            throw Poco::TimeoutException("the updater does not read its connection");
    }
}

void EventsConnection::stop()
{
    // Set before the shutdown, so the reader it wakes already sees the flag.
    stopRequested_ = true;
    if (::shutdown(socket_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN)
        LOG_ERROR(getIPCLogger(), "EventsConnection: " << std::strerror(errno));
}

} // namespace common::network
