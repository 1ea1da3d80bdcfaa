/*
 * Moves one environment variable into a static string, so the returned reference stays valid.
 */
#include "updater/program/RegistrationToken.h"

#include "common/network/EventsServer.h"

#include <cstdlib>
#include <mutex>

namespace Patcher {

const std::string& takeRegistrationToken()
{
    static std::once_flag once;
    static std::string token;
    // Concurrent first callers wait here until the value is stored and the variable removed.
    std::call_once(once, [] {
        if (const char* value = std::getenv(common::network::EventsServer::kTokenVariable))
            token = value;
        ::unsetenv(common::network::EventsServer::kTokenVariable);
    });
    return token;
}

} // namespace Patcher
