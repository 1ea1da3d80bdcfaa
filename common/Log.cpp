#include "common/Log.h"

#include "common/Logging.h"

#include <Poco/Exception.h>

#include <exception>
#include <iostream>

namespace common {

void printError(const std::string& text) noexcept
{
    try
    {
        std::cerr << text << std::endl;
    }
    catch (...)
    {
        // Standard error is the last resort; nothing is left to report to.
    }
}

void reportLogFailure() noexcept
{
    try
    {
        throw;
    }
    catch (const Poco::Exception& e)
    {
        // what() holds only the exception's name; the display text says what went wrong.
        printError("exception: " + e.displayText());
    }
    catch (const std::exception& e)
    {
        printError(std::string("exception: ") + e.what());
    }
    catch (...)
    {
        printError("unknown exception");
    }
}

} // namespace common
