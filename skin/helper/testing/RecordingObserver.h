// For the helper's tests: an observer that keeps every text and error it is told, and may
// act on each text as it comes.
#pragma once

#include "skin/helper/UninstallObserver.h"

#include <functional>
#include <string>
#include <vector>

namespace skintest {

class RecordingObserver : public skin::UninstallObserver
{
public:
    void onText(const std::string& text) override
    {
        texts.push_back(text);
        if (onEachText)
            onEachText(text);
    }
    void onError(const std::string& text) override { errors.push_back(text); }
    std::function<void(const std::string&)> onEachText;
    std::vector<std::string> texts;
    std::vector<std::string> errors;
};

} // namespace skintest
