// service::PartnersData: the partner data kept under the maker's product key with the date of
// the install. For 14 whole days after that date the links handed to the tray go through the
// tracking service with the partner data; afterwards the data is deleted and links point at
// the pages directly. A read-only object never checks the age and never deletes.
//
// Threads: any; a mutex serialises the age check and the copy of the text.
#pragma once

#include "common/PartnerLinks.h"

#include <mutex>
#include <string>

namespace service {

class PartnersData
{
public:
    static constexpr const char* kProductKey = common::kPartnersProductKey;
    static constexpr const char* kTrackingBase = common::kTrackingBase;

    explicit PartnersData(bool readOnly);

    // The partner data ("" when none or expired).
    std::string get();
    // True for a date that is not 8 characters or lies more than 14 whole days in the past;
    // throws for 8 characters that are no date.
    static bool isExpired(const std::string& date);
    // common::trackingUrl with the partner data.
    std::string trackingUrl(const std::string& page);

private:
    // Deletes the partner data once it is too old; the caller holds the mutex.
    void checkExpiry();

    const bool _readOnly;
    std::string _text;
    std::mutex _mutex;
};

} // namespace service
