// The thread that serves pages, and the check that it never waits: the platform's own, under
// the names the rest of the code uses (see platform/PageThread.h).
#pragma once

#include "platform/PageThread.h"

namespace common {

using platform::assertMayWait;
using platform::joinThread;
using platform::onPageThread;
using platform::PageThreadMark;
using platform::waitChecksOn;

} // namespace common
