/*
 * Catches what std::stoi and std::stod throw and throws the same type again with a fixed text, so
 * that callers see one wording whatever the standard library's own what() says.
 */
#include "common/NumberText.h"

#include <stdexcept>

namespace common {

int toInt(const std::string& text)
{
    try
    {
        return std::stoi(text);
    }
    catch (const std::invalid_argument&)
    {
        throw std::invalid_argument("invalid stoi argument");
    }
    catch (const std::out_of_range&)
    {
        throw std::out_of_range("stoi argument out of range");
    }
}

double toDouble(const std::string& text)
{
    try
    {
        return std::stod(text);
    }
    catch (const std::invalid_argument&)
    {
        throw std::invalid_argument("invalid stod argument");
    }
    catch (const std::out_of_range&)
    {
        throw std::out_of_range("stod argument out of range");
    }
}

} // namespace common
