/*
 * Puts a masking step in front of another channel: the text is checked, masked when needed and
 * handed on, and whatever exception this raises ends as one line on standard error.
 */
#include "common/LogMaskingChannel.h"

#include "common/Logging.h"
#include "common/PasswordMasking.h"

#include <Poco/Message.h>

#include <utility>

namespace common {

LogMaskingChannel::LogMaskingChannel(Poco::AutoPtr<Poco::Channel> next) : next_(std::move(next))
{
}

void LogMaskingChannel::log(const Poco::Message& message)
{
    try
    {
        if (!logTextNeedsMasking(message.getText()))
        {
            next_->log(message);
            return;
        }
        const std::string masked = maskLogText(message.getText());
        // Text that passed the first check may still come back unchanged; the original then goes
        // on uncopied.
        if (masked == message.getText())
        {
            next_->log(message);
            return;
        }
        // The message is const; the copy keeps its source, priority and time.
        Poco::Message copy(message);
        copy.setText(masked);
        next_->log(copy);
    }
    catch (const std::exception& error)
    {
        printError(std::string("exception: ") + error.what());
    }
    catch (...)
    {
        printError("unknown exception");
    }
}

void LogMaskingChannel::open()
{
    next_->open();
}

void LogMaskingChannel::close()
{
    next_->close();
}

} // namespace common
