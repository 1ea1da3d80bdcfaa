#include "common/network/EventsConnection.h"

#include "common/Log.h"
#include "common/network/EventsHub.h"
#include "common/network/StringPackerUnpacker.h"

#include <Poco/Exception.h>
#include <Poco/Timespan.h>

namespace common::network {

namespace {

Poco::Timespan toTimespan(std::chrono::milliseconds duration)
{
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(duration.count()) * 1000);
}

} // namespace

EventsConnection::EventsConnection(const Poco::Net::StreamSocket& socket, std::shared_ptr<EventsHub> hub)
    : Poco::Net::TCPServerConnection(socket)
    , hub_(std::move(hub))
    , receiveBuffer_(std::make_unique<SmartBuffer<>>())
{
}

EventsConnection::~EventsConnection()
{
    try
    {
        socket().shutdown();
    }
    catch (const Poco::Exception& e)
    {
        LOG_DEBUG(getIPCLogger(), e.displayText());
    }
    hub_->onConnectionClosed(this);
}

void EventsConnection::run()
{
    try
    {
        socket().setReceiveTimeout(toTimespan(hub_->limits().registrationTimeout));
        socket().setSendTimeout(toTimespan(hub_->limits().sendTimeout));
        if (!hub_->attach(this))
            return;
        while (receiveOnce())
        {
            if (stopRequested_)
                return;
        }
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(getIPCLogger(), "EventsConnection: " << e.displayText());
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(getIPCLogger(), "std::exception: " << e.what());
    }
}

// One read and the frames it completes; false when the connection is over.
bool EventsConnection::receiveOnce()
{
    int received = 0;
    try
    {
        received = socket().receiveBytes(receiveBuffer_->tail(), static_cast<int>(receiveBuffer_->freeTail()));
    }
    catch (const Poco::TimeoutException&)
    {
        if (hub_->isBound(this))
            return true;
        LOG_ERROR(getIPCLogger(), "ERROR: the connection did not register in time, closing it.");
        return false;
    }
    if (received <= 0)
        return false;
    receiveBuffer_->commit(static_cast<std::size_t>(received));
    deliverFrames();
    return !stopRequested_;
}

void EventsConnection::deliverFrames()
{
    std::string text;
    bool more = false;
    do
    {
        const bool whole = StringPackerUnpacker::unpack(*receiveBuffer_, text, more);
        if (whole)
        {
            const bool wasBound = hub_->isBound(this);
            hub_->onMessage(this, text);
            if (!wasBound && hub_->isBound(this))
                socket().setReceiveTimeout(Poco::Timespan(0)); // registered: no time limit any more
        }
        if (stopRequested_ || !whole)
            return;
    } while (more);
}

void EventsConnection::send(const std::string& text)
{
    if (text.size() > kMaxFramePayload)
    {
        LOG_ERROR(getIPCLogger(),
                  "Failed to pack message: message size is too big for packing with single call, size " << text.size());
        return;
    }
    const std::string frame = StringPackerUnpacker::frame(text);
    std::size_t sent = 0;
    while (sent < frame.size())
    {
        const int n = socket().sendBytes(frame.data() + sent, static_cast<int>(frame.size() - sent));
        if (n <= 0)
            throw Poco::IOException("the updater's connection accepts no more data");
        sent += static_cast<std::size_t>(n);
    }
}

void EventsConnection::stop()
{
    stopRequested_ = true;
    try
    {
        socket().shutdown();
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(getIPCLogger(), e.displayText());
    }
}

} // namespace common::network
