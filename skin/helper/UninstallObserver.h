// Where an uninstall road reports to: the new caption of the progress window, and the error
// text that goes before the result.
#pragma once

#include <string>

namespace skin {

class UninstallObserver
{
public:
    virtual ~UninstallObserver() = default;
    virtual void onText(const std::string& text) = 0;
    virtual void onError(const std::string& text) = 0;
};

} // namespace skin
