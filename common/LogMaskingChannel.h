// The first link of every log chain: each line passes through common::maskLogText before the
// next channel formats and writes it, so that no log call can leak a secret however its text
// was made.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

namespace common {

class LogMaskingChannel : public Poco::Channel
{
public:
    explicit LogMaskingChannel(Poco::AutoPtr<Poco::Channel> next);

    // Forwards the message with its text masked; a line that holds no secret word, escape or
    // '?' is forwarded as it is. Never throws.
    void log(const Poco::Message& message) override;
    void open() override;
    void close() override;

private:
    Poco::AutoPtr<Poco::Channel> next_;
};

} // namespace common
