// PatcherConsoleChannel: a logging channel that hands each message's text to ConsoleOutput
// as a plain block, one line each, so log lines and the progress block never mix inside a
// line. Usable as channel class "PatcherConsoleChannel" in the logging configuration once
// registerChannelClass() has run. Needs the ConsoleOutput singleton; a message logged before
// it exists or after it is gone is dropped.
#pragma once

#include <Poco/Channel.h>

namespace Patcher {

class PatcherConsoleChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override;

    // Registers the class name "PatcherConsoleChannel" with the default logging factory (once;
    // later calls do nothing).
    static void registerChannelClass();
};

} // namespace Patcher
