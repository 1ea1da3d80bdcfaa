// Scope tracer, a local object at the top of a function body: logs "--> <text>" on entry and
// "<-- <text>" on exit at trace priority, each only when trace is enabled at that moment.
// Both log calls are guarded; neither constructor nor destructor ever throws.
#pragma once

#include <string>

namespace Poco {
class Logger;
}

class ScopedTrace
{
public:
    // text: by convention the qualified function name ("service::Controller::run").
    ScopedTrace(Poco::Logger& logger, std::string text);
    ~ScopedTrace();

    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;

private:
    std::string _text;
    Poco::Logger& _logger;
};

namespace common {
using ::ScopedTrace;
}
