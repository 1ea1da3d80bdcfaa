/*
 * Passes log messages on to the console as plain blocks, and makes the channel available to Poco's
 * logging configuration by name.
 */
#include "updater/app/PatcherConsoleChannel.h"

#include "updater/app/ConsoleOutput.h"

#include <Poco/Instantiator.h>
#include <Poco/LoggingFactory.h>
#include <Poco/Message.h>

#include <mutex>

namespace Patcher {

void PatcherConsoleChannel::log(const Poco::Message& message)
{
    if (ConsoleOutput::exists())
        ConsoleOutput::instance().print(message.getText() + "\n", false);
}

void PatcherConsoleChannel::registerChannelClass()
{
    // Poco's factory throws when a name is registered twice; it also takes ownership of the
    // instantiator.
    static std::once_flag registered;
    std::call_once(registered, [] {
        Poco::LoggingFactory::defaultFactory().registerChannelClass(
            "PatcherConsoleChannel", new Poco::Instantiator<PatcherConsoleChannel, Poco::Channel>);
    });
}

} // namespace Patcher
