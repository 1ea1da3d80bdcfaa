/*
 * Shows progress as the text of a foreign window: the handle is parsed once at construction, and
 * print() then sets the whole label anew.
 */
#include "updater/app/DummyProgress.h"

#include "platform/WindowLabel.h"

namespace Patcher {

DummyProgress::DummyProgress(long updatePeriod, const std::string& handle) : TotalProgress(updatePeriod)
{
    if (handle.empty() || !platform::parseWindowHandle(handle, window_))
        return;
    platform::getWindowText(window_, initialText_, 1024);
}

DummyProgress::~DummyProgress()
{
    // Needed here, while print() still resolves to this class.
    stop();
}

void DummyProgress::print(double)
{
    if (window_ == 0)
        return;
    Poco::Mutex::ScopedLock lock(mutex_);
    std::string label = initialText_;
    if (!tasks().empty())
        label += tasks().rbegin()->second.item;
    platform::setWindowText(window_, label);
}

} // namespace Patcher
