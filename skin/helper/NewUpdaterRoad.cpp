/*
 * Puts a label on the window, launches the updater and watches both until the process ends.
 * Whenever a 200 ms wait runs out, the label is read and a changed text goes to the observer.
 * Errors travel as exceptions from the label, the launch or a signal end up to the outer function,
 * which turns them into an error text and -1.
 */
#include "skin/helper/NewUpdaterRoad.h"

#include "skin/helper/ProcessRecord.h"
#include "skin/helper/UninstallRequest.h"

#include "platform/WindowLabel.h"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace skin {

namespace {

constexpr std::chrono::milliseconds kWaitStep{200};

// The window's label while the updater runs; removed with this object.
class WindowLabelOwner
{
public:
    // Remembering the caption as the last text keeps the untouched label from being reported. If
    // this constructor throws, the destructor does not run, so no label is removed that was not
    // created.
    WindowLabelOwner(std::uint32_t window, const std::string& caption) : window_(window), text_(caption)
    {
        if (window_ != 0 && !platform::createWindowLabel(window_, caption))
            throw std::runtime_error("Failed to create the label of window " + windowHandleDigits(window_));
    }
    ~WindowLabelOwner()
    {
        if (window_ != 0)
            platform::destroyWindowLabel(window_);
    }
    // A copy would remove the label while the other object still uses it.
    WindowLabelOwner(const WindowLabelOwner&) = delete;
    WindowLabelOwner& operator=(const WindowLabelOwner&) = delete;

    // Passes the label's text on when it changed since the last time.
    void relayChange(UninstallObserver& observer)
    {
        std::string text;
        if (window_ == 0 || !platform::getWindowText(window_, text) || text == text_)
            return;
        text_ = text;
        observer.onText(text_);
    }

private:
    std::uint32_t window_;
    std::string text_;
};

int runUpdater(std::uint32_t window, const std::string& caption, const std::string& url, const std::string& gameFolder,
               const std::string& updaterFolder, UninstallObserver& observer)
{
    // Comes before the launch so that the label exists when the updater starts. It also goes when
    // launchProgram throws.
    WindowLabelOwner label(window, caption);
    const std::string program = updaterProgramPath(updaterFolder);
    ProcessRecord record = launchProgram(program, updaterArguments(window, url, gameFolder));
    std::uint32_t exitCode = 0;
    while (!record.process.wait(kWaitStep, exitCode))
        label.relayChange(observer);
    // A text written after the last timed look would otherwise be lost.
    label.relayChange(observer); // its last words
    if (record.process.endSignal() != 0)
        throw std::runtime_error(program + " was ended by signal " + std::to_string(record.process.endSignal()));
    return static_cast<int>(exitCode);
}

} // namespace

int uninstallWithNewUpdater(std::uint32_t window, const std::string& caption, const std::string& url,
                            const std::string& gameFolder, const std::string& updaterFolder,
                            UninstallObserver& observer)
{
    try
    {
        return runUpdater(window, caption, url, gameFolder, updaterFolder, observer);
    }
    catch (const std::exception& error)
    {
        observer.onError(std::string("std::exception: ") + error.what());
    }
    catch (...)
    {
        observer.onError("unknown exception in uninstallWithNewUpdater");
    }
    return -1;
}

} // namespace skin
