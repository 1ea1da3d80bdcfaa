/*
 * Measures a scope with two readings of the monotonic nanosecond clock and logs the difference as
 * text when the object is destroyed.
 */
#include "updater/app/ScopedTimeCalculator.h"

#include "common/Log.h"
#include "updater/app/HiresTimer.h"

#include <Poco/Logger.h>

ScopedTimeCalculator::ScopedTimeCalculator(Poco::Logger& logger, std::string name)
    : start_(HiresTimer::now())
    , logger_(logger)
    , name_(std::move(name))
{
}

ScopedTimeCalculator::~ScopedTimeCalculator()
{
    // An exception leaving a destructor would end the program, so building the text is guarded as
    // well as logging it.
    try
    {
        const std::int64_t seconds = (HiresTimer::now() - start_) / 1000000000;
        LOG_INFO(logger_, workingTimeText(name_, seconds));
    }
    catch (...)
    {
        LOG_ERROR(logger_, "Something went wrong at ~ScopedTimeCalculator!!!");
    }
}

std::string ScopedTimeCalculator::workingTimeText(const std::string& name, std::int64_t seconds)
{
    std::string text = name + " time: ";
    // Whole days drop out here: 90000 seconds (25 hours) show as 1 hours, and only the total tells
    // the full span.
    const std::int64_t hours = seconds / 3600 % 24;
    const std::int64_t minutes = seconds / 60 % 60;
    if (hours > 0)
        text += std::to_string(hours) + " hours, ";
    if (minutes > 0)
        text += std::to_string(minutes) + " minutes, ";
    text += std::to_string(seconds % 60) + " seconds.";
    // Exactly 60 seconds gives "1 minutes, 0 seconds." without a total.
    if (seconds > 60)
        text += " Total " + std::to_string(seconds) + " seconds.";
    return text;
}
