/*
 * Keeps one relative cost per task type, where 100000 divided by the weight is the expected rate
 * in bytes per millisecond. Built-in defaults are loaded first, then values from a file may
 * replace them, and finished tasks add measured ones. Each replacement rescales the entries that
 * are still defaults, so their proportions to each other stay. The destructor writes the
 * non-default values back to the file named in overrideDefaults(). Methods ending in Locked expect
 * the mutex to be held already.
 */
#include "updater/app/TaskWeights.h"

#include "common/FileError.h"
#include "common/Log.h"
#include "common/UpdaterError.h"
#include "common/Utilities.h"
#include "platform/Paths.h"
#include "updater/app/Task.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include <unistd.h>

namespace Patcher {
namespace {

// Indexed by the value of TaskType, so the order must match the enum.
const double kDefaultWeights[kTaskTypeCount] = {1.5, 32.0, 2.2, 9.3, 11.5, 1.2, 0.2, 1.5};

bool isUsableWeight(double weight)
{
    return std::isfinite(weight) && weight > 0;
}

Poco::Logger& rootLogger()
{
    return Poco::Logger::root();
}

} // namespace

TaskWeights::TaskWeights()
{
    std::lock_guard<std::mutex> lock(mutex_);
    setDefaultsLocked();
}

TaskWeights::~TaskWeights()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a call to overrideDefaults() there is no file to save to.
    if (path_.empty())
        return;
    try
    {
        const std::string text = fileTextLocked();
        Utilities::replaceFile(path_, text);
    }
    catch (const Poco::Exception& e)
    {
        LOG_WARNING(rootLogger(), "Exception at ~TaskWeights: " << e.displayText());
    }
    catch (...)
    {
        LOG_WARNING(rootLogger(), "Unknown exception at ~TaskWeights.");
    }
}

double TaskWeights::weight(TaskType type) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = weights_.find(type);
    if (found == weights_.end())
        throw InternalError("Unknown task type.");
    return found->second.weight;
}

bool TaskWeights::isDefault(TaskType type) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = weights_.find(type);
    if (found == weights_.end())
        throw InternalError("Unknown task type.");
    return found->second.isDefault;
}

// A default can only be added for a type that has no entry yet; for an existing type only a
// non-default value is accepted.
void TaskWeights::setDefault(TaskType type, double weight, bool isDefaultValue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    setLocked(type, weight, isDefaultValue);
}

void TaskWeights::learn(const Task& task)
{
    // Only a finished task that was observed and ran longer than 5 seconds counts; shorter runs
    // measure too little to be a guide.
    if (!task.hasObserver() || task.status() != TaskStatus::Done || task.elapsed() <= 5000)
        return;
    const double rate = task.rate();
    // Written as a negation so that a rate that is not a number is refused as well.
    if (!(rate > 0))
        return;
    // The inverse of the task's first guess: a measured rate of 200 gives a weight of 500.
    const double learned = 100000.0 / rate;
    if (!isUsableWeight(learned))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    setLocked(task.type(), learned, false);
}

void TaskWeights::overrideDefaults(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembered before reading, so the weights are saved there even if the file is absent or
    // unreadable now.
    path_ = path;
    try
    {
        readFileLocked(path);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(rootLogger(), "std::exception: " << e.what());
        // The entries must go first, because setLocked() refuses a default for a type that already
        // has one. This also discards values read before the failure.
        weights_.clear();
        setDefaultsLocked();
    }
    catch (...)
    {
        LOG_ERROR(rootLogger(), "unknown exception at overrideDefaults.");
        weights_.clear();
        setDefaultsLocked();
    }
}

std::string TaskWeights::fileText() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fileTextLocked();
}

std::string TaskWeights::fileTextLocked() const
{
    std::ostringstream out;
    // The classic locale keeps the decimal point, which readFileLocked() expects, whatever the
    // global locale is.
    out.imbue(std::locale::classic());
    for (const auto& [type, entry] : weights_)
    {
        // Rescaled defaults are left out too; loading the saved values scales the built-in ones
        // again.
        if (entry.isDefault || !std::isfinite(entry.weight))
            continue;
        out << std::setw(10) << std::right << taskTypeName(type) << ' ' << std::fixed << std::setprecision(5)
            << entry.weight << "\r\n";
    }
    return out.str();
}

void TaskWeights::setDefaultsLocked()
{
    for (int value = 0; value < kTaskTypeCount; ++value)
        setLocked(static_cast<TaskType>(value), kDefaultWeights[value], true);
}

void TaskWeights::setLocked(TaskType type, double weight, bool isDefaultValue)
{
    if (!isUsableWeight(weight))
        throw InternalError("Invalid weight of " + taskTypeName(type) + ".");
    const auto found = weights_.find(type);
    if (found == weights_.end())
    {
        weights_.emplace(type, Entry{weight, isDefaultValue});
        return;
    }
    if (isDefaultValue)
        throw InternalError("Existing default value change attempt.");
    // Taken before the loop, which may change this entry as well. Raising Download from 32 to 64
    // gives a ratio of 2, so a default of 1.5 becomes 3.
    const double ratio = weight / found->second.weight;
    for (auto& [otherType, entry] : weights_)
    {
        if (entry.isDefault)
            entry.weight *= ratio;
    }
    // Overwrites whatever the loop made of this entry and excludes it from later rescaling.
    found->second = Entry{weight, false};
}

void TaskWeights::readFileLocked(const std::string& path)
{
    if (!Poco::File(platform::hostPath(path)).exists())
        return;
    std::string content;
    Utilities::readFile(path, content);
    std::istringstream in(content);
    in.imbue(std::locale::classic());
    std::string word;
    while (in >> word)
    {
        double number = 0;
        // A missing or malformed number ends the reading, and the pairs before it stay in effect.
        if (!(in >> number))
            break;
        // An unknown name throws, which makes overrideDefaults() fall back to the defaults for all
        // types, whereas an unusable number below skips just its own pair.
        const TaskType type = taskTypeFromName(word);
        if (!isUsableWeight(number))
        {
            LOG_WARNING(rootLogger(), "Ignoring weight " << number << " of " << word << " in '" << path << "'");
            continue;
        }
        setLocked(type, number, false);
    }
}

} // namespace Patcher
