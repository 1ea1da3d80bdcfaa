// TaskWeights: how expensive a byte of each kind of work is, relative to the others. The
// weights give the total progress its proportions and the remaining-time estimates their
// first guess (a task of weight w is assumed to move 100000 / w bytes per millisecond).
//
// They start from fixed defaults; a weights file overrides some of them; finished tasks teach
// measured ones. When one type's weight is set from the file or learned, every weight that is
// still a default is scaled by the same ratio, so defaults keep their proportion to it;
// file and learned values are never rescaled. Only positive, finite weights are ever taken.
// At the end (destruction) the file and learned weights are written back to the file named
// by overrideDefaults, in type order: the type name right-aligned in 10 columns, a blank and
// the weight with 5 decimals, CR LF.
//
// A process-wide Singleton of the updater. Every operation is guarded by one lock.
#pragma once

#include "common/Singleton.h"
#include "updater/app/TaskTypes.h"

#include <map>
#include <mutex>
#include <string>

namespace Patcher {

class Task;

class TaskWeights : public Singleton<TaskWeights>
{
public:
    // The defaults: SHA1 1.5, Download 32, Packing 2.2, Compress 9.3, Delta 11.5, Extract 1.2,
    // Uninstall 0.2, Check 1.5.
    TaskWeights();
    // Writes the weights file when one was named; a failure costs a warning on the root logger.
    ~TaskWeights();

    TaskWeights(const TaskWeights&) = delete;
    TaskWeights& operator=(const TaskWeights&) = delete;

    // Throws InternalError "Unknown task type." for a type without a weight.
    double weight(TaskType type) const;
    // True while the type's weight is a default (possibly rescaled).
    bool isDefault(TaskType type) const;

    // Inserts a weight for a type without one. For a type with one, a default throws
    // InternalError "Existing default value change attempt."; another value replaces it and
    // rescales the remaining defaults by new / old. Weights that are not positive and finite
    // are refused with InternalError.
    void setDefault(TaskType type, double weight, bool isDefaultValue);

    // A measured weight, 100000 / rate, from a task that was reported to a total progress,
    // finished (Done) after running longer than 5000 ms at a positive rate; other tasks teach
    // nothing.
    void learn(const Task& task);

    // Remembers the path (written at the end) and reads the file when it exists: pairs of a
    // type name and a number separated by white space, up to the end or the first word that
    // is not followed by a number. Pairs whose number is not positive and finite are skipped
    // with a warning. Any error (an unknown name, an unreadable file) logs "std::exception:
    // <what>" on the root logger and puts all defaults back.
    void overrideDefaults(const std::string& path);

    // The file text of the weights that are not defaults.
    std::string fileText() const;

private:
    struct Entry
    {
        double weight;
        bool isDefault;
    };

    void setDefaultsLocked();
    void setLocked(TaskType type, double weight, bool isDefaultValue);
    void readFileLocked(const std::string& path);
    std::string fileTextLocked() const;

    mutable std::mutex mutex_;
    std::map<TaskType, Entry> weights_;
    std::string path_;
};

} // namespace Patcher
