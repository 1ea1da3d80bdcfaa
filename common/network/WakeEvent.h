// common::network::WakeEvent: an eventfd that poll() sees as readable from raise() until
// clear(), to wake a thread that waits on sockets.
//
// Threads: any.
#pragma once

#include "platform/Folders.h"

namespace common::network {

class WakeEvent
{
public:
    WakeEvent();

    void raise();
    // One read takes the whole count.
    void clear();
    int descriptor() const { return event_.get(); }

private:
    platform::Descriptor event_;
};

} // namespace common::network
