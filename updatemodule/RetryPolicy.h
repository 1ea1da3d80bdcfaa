// How often and after what pause an update run tries a file again. The defaults are the
// module's (100 tries; pauses of 500 and 1000 ms between tries, 600 ms between the attempts of
// one download). Tests lower them through the environment, read when an updater is created:
//   ZELVO_QIV_RETRY_LIMIT=<tries>        in place of 100
//   ZELVO_QIV_RETRY_PAUSE_MS=<ms>        the longest pause between tries
// A value that is not a plain number in range is ignored. Any thread.
#pragma once

#include <cstdint>

namespace updatemodule {

struct RetryPolicy
{
    int limit = 100;
    std::uint32_t pauseCap = 1000000; // ms; no cap

    static RetryPolicy fromEnvironment();

    // A pause of the module, shortened to the cap.
    std::uint32_t pause(std::uint32_t milliseconds) const { return milliseconds < pauseCap ? milliseconds : pauseCap; }
};

} // namespace updatemodule
