/*
 * Tests names against a fixed ASCII set and turns a throwing regular expression match into a
 * logged non-match.
 */
#include "service/games/SafeText.h"

#include "common/Log.h"

#include <Poco/Logger.h>

namespace data {

bool isSafeName(const std::string& text)
{
    // A dot passes the loop below, so "a..b" would be accepted without this search.
    if (text.empty() || text.find("..") != std::string::npos)
        return false;
    for (const char c : text)
    {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'
                             || c == '.' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

bool safeRegexMatch(const std::string& text, const boost::regex& pattern)
{
    try
    {
        // Boost reports excessive complexity by throwing, hence the catch.
        return boost::regex_match(text, pattern);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(Poco::Logger::root(), "regular expression \"" << pattern.str() << "\" not matched: " << e.what());
        return false;
    }
}

} // namespace data
