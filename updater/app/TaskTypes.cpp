/*
 * Maps task types and states to their names through tables indexed by the enum value, and decides
 * which state changes are allowed.
 */
#include "updater/app/TaskTypes.h"

#include "common/UpdaterError.h"

namespace Patcher {
namespace {

// The order must follow the values of TaskType, since the value is used directly as the index in
// both directions.
const char* const kTypeNames[kTaskTypeCount] = {"SHA1",  "Download", "Packing",   "Compress",
                                                "Delta", "Extract",  "Uninstall", "Check"};

const char* const kStatusNames[] = {"Waiting", "Running", "Skipped", "Paused", "Done"};

} // namespace

std::string taskTypeName(TaskType type)
{
    // A cast can put any int into the enum, so the range is checked before the table is read.
    const int value = static_cast<int>(type);
    if (value < 0 || value >= kTaskTypeCount)
        throw InternalError("Unknown task type: " + std::to_string(value));
    return kTypeNames[value];
}

TaskType taskTypeFromName(const std::string& name)
{
    for (int value = 0; value < kTaskTypeCount; ++value)
    {
        if (name == kTypeNames[value])
            return static_cast<TaskType>(value);
    }
    throw InternalError("Unknown task type name: " + name);
}

std::string taskStatusName(TaskStatus status)
{
    const int value = static_cast<int>(status);
    // Done serves as the upper bound, so a state added after it needs this check changed as well
    // as a new name.
    if (value < 0 || value > static_cast<int>(TaskStatus::Done))
        throw InternalError("Unknown task status: " + std::to_string(value));
    return kStatusNames[value];
}

bool isValidTaskTransition(TaskStatus from, TaskStatus to)
{
    // Grouped by target state. Running and Skipped may be set again; Paused and Done may not, and
    // a Paused task has to run again before it can be Done.
    switch (to)
    {
    case TaskStatus::Running:
        return from == TaskStatus::Waiting || from == TaskStatus::Running || from == TaskStatus::Paused;
    case TaskStatus::Skipped:
        return from == TaskStatus::Waiting || from == TaskStatus::Skipped;
    case TaskStatus::Paused:
        return from == TaskStatus::Running;
    case TaskStatus::Done:
        return from == TaskStatus::Waiting || from == TaskStatus::Running;
    // Covers Waiting and values outside the enum.
    default:
        return false;
    }
}

} // namespace Patcher
