/*
 * Keeps named values in one map and hands out copies, so a later change does not alter what a
 * caller has read.
 */
#include "common/network/Property.h"

namespace common {

bool Property::getProperty(const std::string& key, boost::any& value) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end())
    {
        // Clears a variable reused from an earlier lookup, which would otherwise keep that key's
        // value.
        value = boost::any();
        return false;
    }
    value = found->second;
    return true;
}

void Property::setProperty(const std::string& key, const boost::any& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
}

} // namespace common
