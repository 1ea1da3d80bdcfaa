// The download engine's own failures. Callers tell them apart by class:
// - ProtocolException: a malformed or unexpected HTTP answer (its code is the HTTP status,
//   when there is one). RangeNotHonouredException: a range request answered with the whole
//   resource; ResourceChangedException: the resource is no longer the one a download began
//   with (its validator or its length changed). Neither is worth repeating on the same plan.
// - DownloadInterruptedException and its two kinds: a transfer stopped on purpose by this side
//   (locally) or broken off after part of its body had arrived (remotely). The session
//   decorators never repeat an interrupted transfer.
// Each class has the framework's exception shape (name, className, clone, rethrow of the
// exact class).
#pragma once

#include "common/ExceptionFamily.h"

namespace vav {

ZELVO_DECLARE_EXCEPTION(VAVException, Poco::Exception, 0)
ZELVO_DECLARE_EXCEPTION(ProtocolException, VAVException, 0)
ZELVO_DECLARE_EXCEPTION(RangeNotHonouredException, ProtocolException, 0)
ZELVO_DECLARE_EXCEPTION(ResourceChangedException, ProtocolException, 0)
ZELVO_DECLARE_EXCEPTION(DownloadInterruptedException, VAVException, 0)
ZELVO_DECLARE_EXCEPTION(DownloadInterruptedLocallyException, DownloadInterruptedException, 0)
ZELVO_DECLARE_EXCEPTION(DownloadInterruptedRemotelyException, DownloadInterruptedException, 0)

} // namespace vav
