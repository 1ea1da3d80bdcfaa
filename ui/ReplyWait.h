// How long the ui program waits for its answer to reach the service before it reports the
// loss: the setting ZELVO_UI_REPLY_WAIT_MS (milliseconds), 30 s when unset or not a number
// between 1 ms and one hour.
#pragma once

#include <chrono>

namespace ui {

constexpr std::chrono::milliseconds kDefaultReplyWait{30000};

std::chrono::milliseconds replyWait();

} // namespace ui
