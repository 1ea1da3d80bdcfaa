/*
 * Binds to Poco's logger of that name, created when missing.
 */
#include "common/LogSource.h"

#include <Poco/Logger.h>

LogSource::LogSource(const std::string& name) : _logger(Poco::Logger::get(name))
{
}
