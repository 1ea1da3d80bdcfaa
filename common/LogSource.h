// Base of classes that log: holds the named logger, looked up once at construction. Not
// polymorphic; the reference never changes afterwards, so any thread may use it.
#pragma once

#include <string>

namespace Poco {
class Logger;
}

class LogSource
{
protected:
    explicit LogSource(const std::string& name);

    Poco::Logger& logger() const { return _logger; }

private:
    Poco::Logger& _logger;
};

namespace common {
using ::LogSource;
}
