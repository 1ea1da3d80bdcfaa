// TaskUpdater: the byte counter between the engine's disc observers and one task. Bytes are
// passed to the task in batches of at least 1 MiB, and each batch (and each new item) passes
// the interruption token's checkpoint, so a stop or pause takes effect at least once per MiB
// without a check on every block. What is still counted when the updater goes reaches the
// task then, and a Running task is paused.
// The task and the token may be null (nothing counted / nothing checked). Used by one thread.
#pragma once

#include <cstdint>
#include <string>

class InterruptionToken;

namespace Patcher {

class Task;

class TaskUpdater
{
public:
    TaskUpdater(Task* task, InterruptionToken* token);
    // Never throws: a failure is logged on the root logger.
    virtual ~TaskUpdater();

    TaskUpdater(const TaskUpdater&) = delete;
    TaskUpdater& operator=(const TaskUpdater&) = delete;

    // A new item: the bytes counted so far go to the task (for a non-empty name), the token is
    // checked (Interrupted may leave here), then the task's current item is set.
    virtual void onItem(const std::string& name, std::int64_t size);
    // Counts bytes; from 1 MiB on they go to the task and the token is checked.
    virtual void onBytes(std::int64_t count);

    std::int64_t pendingBytes() const { return pending_; }

private:
    void flush();
    void checkpoint();

    Task* const task_;
    InterruptionToken* const token_;
    std::int64_t pending_ = 0;
};

} // namespace Patcher
