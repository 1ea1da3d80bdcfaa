// The kinds of work of an update run and the states of a task, with their names and the rule
// of allowed state changes. Unknown values are refused with InternalError (code 3).
#pragma once

#include <string>

namespace Patcher {

// One per kind of work of a run; the value indexes weights files and progress records.
enum class TaskType : int
{
    SHA1 = 0,
    Download = 1,
    Packing = 2,
    Compress = 3,
    Delta = 4,
    Extract = 5,
    Uninstall = 6,
    Check = 7
};

constexpr int kTaskTypeCount = 8;

enum class TaskStatus : int
{
    Waiting = 0,
    Running = 1,
    Skipped = 2,
    Paused = 3,
    Done = 4
};

// "SHA1", "Download", ...; another value throws InternalError "Unknown task type: <value>".
std::string taskTypeName(TaskType type);
// The exact (case-sensitive) name; another text throws InternalError
// "Unknown task type name: <text>".
TaskType taskTypeFromName(const std::string& name);
// "Waiting", "Running", "Skipped", "Paused", "Done"; another value throws InternalError
// "Unknown task status: <value>".
std::string taskStatusName(TaskStatus status);

// Running from Waiting, Running or Paused; Skipped from Waiting or Skipped; Paused from
// Running; Done from Waiting or Running. Nothing leads to Waiting (only the initial state).
bool isValidTaskTransition(TaskStatus from, TaskStatus to);

} // namespace Patcher
