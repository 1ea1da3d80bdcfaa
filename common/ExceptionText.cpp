/*
 * Rethrows the exception being handled inside a local try, so that the order of the catch clauses
 * picks its text; the plain overload hands over to the one that takes forms.
 */
#include "common/ExceptionText.h"

#include <Poco/Exception.h>

#include <exception>

namespace common {

std::string currentExceptionText(const std::string& unknownText)
{
    return currentExceptionText(ExceptionTextForms{"", "", unknownText});
}

std::string currentExceptionText(const ExceptionTextForms& forms)
{
    const std::exception_ptr current = std::current_exception();
    // rethrow_exception must not be given a null pointer, so a call outside any handler ends here.
    if (!current)
        return forms.unknown;
    try
    {
        // Poco::Exception derives from std::exception, so its clause has to stay ahead of the
        // standard one.
        std::rethrow_exception(current);
    }
    catch (const Poco::Exception& e)
    {
        return forms.poco + e.displayText();
    }
    catch (const std::exception& e)
    {
        return forms.standard + e.what();
    }
    catch (...)
    {
        return forms.unknown;
    }
}

} // namespace common
