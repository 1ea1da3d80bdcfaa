// DummyProgress: the printer of the installer's window label. It draws nothing on the console:
// each period it sets the label window's text to the label's text at start followed by the
// current item of the last task. Without a handle, or once the window is gone, it does
// nothing, silently.
#pragma once

#include "updater/app/TotalProgress.h"

#include <cstdint>
#include <string>

namespace Patcher {

class DummyProgress : public TotalProgress
{
public:
    // handle: the window's handle in hexadecimal ("" or malformed: no window); its current
    // text (at most 1024 characters) becomes the label's initial text.
    DummyProgress(long updatePeriod, const std::string& handle);
    ~DummyProgress() override;

    void print(double percent) override;

    bool hasWindow() const { return window_ != 0; }
    const std::string& initialText() const { return initialText_; }

private:
    std::uint64_t window_ = 0;
    std::string initialText_;
};

} // namespace Patcher
