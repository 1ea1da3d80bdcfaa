/*
 * Wraps a kernel event counter: raising adds one, clearing takes it back to zero, and in between
 * the descriptor polls as readable.
 */
#include "common/network/WakeEvent.h"

#include <Poco/Exception.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace common::network {

namespace {

int madeEvent()
{
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0)
        throw Poco::IOException("cannot create an event", std::strerror(errno));
    return event;
}

} // namespace

WakeEvent::WakeEvent() : event_(madeEvent())
{
}

void WakeEvent::raise()
{
    const std::uint64_t one = 1;
    // EAGAIN means the counter is full, so the descriptor is readable already and the wake is not
    // lost.
    if (::write(event_.get(), &one, sizeof one) < 0 && errno != EAGAIN)
        throw Poco::IOException("cannot raise an event", std::strerror(errno));
}

void WakeEvent::clear()
{
    std::uint64_t count = 0;
    // EAGAIN means nothing was raised, so clearing an idle event is no error.
    if (::read(event_.get(), &count, sizeof count) < 0 && errno != EAGAIN)
        throw Poco::IOException("cannot clear an event", std::strerror(errno));
}

} // namespace common::network
