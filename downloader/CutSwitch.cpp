#include "downloader/CutSwitch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vav {

namespace {

thread_local std::shared_ptr<CutSwitch> currentSwitch;

// Both sides: a send blocked on a peer that does not read ends too. A send after it fails
// with EPIPE, its signal blocked (plain sends say MSG_NOSIGNAL; POCO blocks SIGPIPE in the
// process for TLS's writes).
// The close that follows resets the connection. Once shut, the kernel no longer opens the
// receive window as what was queued is read, so a graceful close could leave a server that
// was sending into a full window waiting on it until the half-closed end times out a minute
// later.
void shutBothSides(int descriptor)
{
    const linger reset{1, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(descriptor, SHUT_RDWR);
}

} // namespace

CutSwitch::Link::Link(std::shared_ptr<CutSwitch> owner, int descriptor)
    : owner_(std::move(owner))
    , descriptor_(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0))
{
    if (descriptor_ >= 0)
        owner_->add(descriptor_);
}

CutSwitch::Link::~Link()
{
    if (descriptor_ < 0)
        return;
    owner_->remove(descriptor_);
    ::close(descriptor_);
}

CutSwitch::Scope::Scope(const std::shared_ptr<CutSwitch>& cut) : previous_(currentSwitch)
{
    currentSwitch = cut;
}

CutSwitch::Scope::~Scope()
{
    currentSwitch = std::move(previous_);
}

void CutSwitch::cut()
{
    std::lock_guard<std::mutex> lock(mutex_);
    cut_.store(true);
    for (int descriptor : descriptors_)
        shutBothSides(descriptor);
}

std::shared_ptr<CutSwitch> CutSwitch::current()
{
    return currentSwitch;
}

std::unique_ptr<CutSwitch::Link> CutSwitch::linkCurrent(int descriptor)
{
    if (!currentSwitch || descriptor < 0)
        return nullptr;
    return std::make_unique<Link>(currentSwitch, descriptor);
}

void CutSwitch::add(int descriptor)
{
    std::lock_guard<std::mutex> lock(mutex_);
    descriptors_.insert(descriptor);
    if (cut_.load())
        shutBothSides(descriptor);
}

void CutSwitch::remove(int descriptor)
{
    std::lock_guard<std::mutex> lock(mutex_);
    descriptors_.erase(descriptor);
}

} // namespace vav
