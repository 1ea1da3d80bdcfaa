#include "common/Log.h"

#include "common/ExceptionText.h"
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
    printError(currentExceptionText({"exception: ", "exception: ", "unknown exception"}));
}

} // namespace common
