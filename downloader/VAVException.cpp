/*
 * Defines the exception classes declared in the header, one macro line each, with the base class
 * and the name each one reports.
 */
#include "downloader/VAVException.h"

namespace vav {

// The quoted text is what name() returns and displayText() puts before the message; the tests
// compare it letter for letter.
ZELVO_IMPLEMENT_EXCEPTION(VAVException, Poco::Exception, "VAV library error")
ZELVO_IMPLEMENT_EXCEPTION(ProtocolException, VAVException, "Protocol error")
ZELVO_IMPLEMENT_EXCEPTION(RangeNotHonouredException, ProtocolException, "Range not honoured")
ZELVO_IMPLEMENT_EXCEPTION(ResourceChangedException, ProtocolException, "Resource changed")
ZELVO_IMPLEMENT_EXCEPTION(DownloadInterruptedException, VAVException, "Download interrupted")
ZELVO_IMPLEMENT_EXCEPTION(DownloadInterruptedLocallyException, DownloadInterruptedException,
                          "Download interrupted loccally")
ZELVO_IMPLEMENT_EXCEPTION(DownloadInterruptedRemotelyException, DownloadInterruptedException,
                          "Download interrupted remotely")

} // namespace vav
