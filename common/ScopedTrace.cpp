/*
 * Logs a scope's entry and exit with one stored text, so both lines match.
 */
#include "common/ScopedTrace.h"

#include "common/Log.h"

ScopedTrace::ScopedTrace(Poco::Logger& logger, std::string text) : _text(std::move(text)), _logger(logger)
{
    LOG_TRACE(_logger, "--> " << _text);
}

ScopedTrace::~ScopedTrace()
{
    LOG_TRACE(_logger, "<-- " << _text);
}
