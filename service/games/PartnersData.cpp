/*
 * Hands out the partner text read at construction and builds tracking links from it. Unless the
 * object is read-only, each request first checks the install date and drops the text, in the
 * registry and in memory, once it is too old.
 */
#include "service/games/PartnersData.h"

#include "platform/Registry.h"

#include <Poco/DateTime.h>
#include <Poco/Timespan.h>

#include <stdexcept>

namespace service {

PartnersData::PartnersData(bool readOnly) : _readOnly(readOnly), _text(common::readPartnersData())
{
}

std::string PartnersData::get()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_readOnly)
        checkExpiry();
    return _text;
}

void PartnersData::checkExpiry()
{
    if (_text.empty())
        return;
    // An error leaves the text in use: a date such as "2024x3y5" makes std::stoi throw before
    // anything is deleted.
    try
    {
        platform::RegistryKey key(kProductKey, false);
        // A missing date becomes "", which counts as expired.
        const std::string date = key.exists("PartnersInstallDate") ? key.getString("PartnersInstallDate") : "";
        if (isExpired(date))
        {
            key.deleteValue("PartnersData");
            key.deleteValue("PartnersInstallDate");
            _text.clear();
        }
    }
    catch (...)
    {
    }
}

bool PartnersData::isExpired(const std::string& date)
{
    if (date.size() != 8)
        return true;
    const int year = std::stoi(date.substr(0, 4));
    const int month = std::stoi(date.substr(4, 2));
    const int day = std::stoi(date.substr(6, 2));
    if (!Poco::DateTime::isValid(year, month, day))
        throw std::invalid_argument("not a date: " + date);
    const Poco::Timespan age = Poco::DateTime() - Poco::DateTime(year, month, day);
    // Only whole days count: 14 days and 23 hours give 14 and are kept.
    return age.days() > 14;
}

std::string PartnersData::trackingUrl(const std::string& page)
{
    return common::trackingUrl(get(), page);
}

} // namespace service
