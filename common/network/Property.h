// common::Property: named values of any type attached to an object (a session's "type",
// "name" and "user"). A missing key reads as an empty value.
// Threads: every operation is safe from any thread; values are copied in and out under the
// object's own lock, so a reader never sees a value being replaced.
#pragma once

#include <boost/any.hpp>

#include <map>
#include <mutex>
#include <string>

namespace common {

class Property
{
public:
    Property() = default;
    virtual ~Property() = default;

    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;

    // A copy of the key's value and true; an empty value and false when the key is absent.
    bool getProperty(const std::string& key, boost::any& value) const;
    // Inserts the key or replaces its value.
    void setProperty(const std::string& key, const boost::any& value);

private:
    mutable std::mutex mutex_;
    std::map<std::string, boost::any> values_;
};

} // namespace common
