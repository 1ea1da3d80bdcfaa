// The browser zone of trusted sites that the installer cleans up. Linux keeps no such zone, so
// the stand-in is always empty; the interface lets the clean-up itself be exercised.
#pragma once

#include <string>
#include <vector>

class TrustedSitesZone
{
public:
    enum class DeleteResult
    {
        Deleted,
        AccessDenied, // the zone requires SSL and the entry is not an https one
        Failed        // anything else: taken as already gone
    };

    virtual ~TrustedSitesZone() = default;

    // The zone's entries as the zone lists them; false when they cannot be read.
    virtual bool mappings(std::vector<std::string>& entries) = 0;
    virtual DeleteResult remove(const std::string& origin) = 0;
};

class EmptyTrustedSitesZone : public TrustedSitesZone
{
public:
    bool mappings(std::vector<std::string>& entries) override
    {
        entries.clear();
        return true;
    }
    DeleteResult remove(const std::string&) override { return DeleteResult::Failed; }
};
