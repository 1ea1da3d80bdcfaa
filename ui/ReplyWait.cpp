/*
 * Turns an environment variable into the reply wait, or gives the default when the text is
 * unusable.
 */
#include "ui/ReplyWait.h"

#include <cstdlib>
#include <string>

namespace ui {

std::chrono::milliseconds replyWait()
{
    const char* text = std::getenv("ZELVO_UI_REPLY_WAIT_MS");
    if (text == nullptr || *text == '\0')
        return kDefaultReplyWait;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // The text 1500ms stops at the m and an overflowing number saturates out of range, so both
    // give the default.
    if (*end != '\0' || value < 1 || value > 3600 * 1000)
        return kDefaultReplyWait;
    return std::chrono::milliseconds(value);
}

} // namespace ui
