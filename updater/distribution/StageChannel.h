// StageChannel: what the update needs of the stage channel of a distribution: the range of
// stages to walk, taken from the items. The updater program's channel also runs the adapter
// of a multi-staged distribution; StageRange is the channel without an adapter.
// Used by the manager's thread only.
#pragma once

#include "updater/distribution/ControlFile.h"

#include <functional>
#include <memory>
#include <string>

namespace Patcher {

class TotalProgress;

class StageChannel
{
public:
    virtual ~StageChannel() = default;
    virtual unsigned firstStageNumber() const = 0;
    virtual unsigned lastStageNumber() const = 0;
    // Widens the range to the stages of the entries (both numbers start at 1); a last below
    // the first throws std::logic_error "Detected invalid stage numbers - firstStageNumber:
    // <first>, lastStageNumber: <last>".
    virtual void setStages(const ControlFile::Entries& entries) = 0;
};

class StageRange : public StageChannel
{
public:
    unsigned firstStageNumber() const override { return first_; }
    unsigned lastStageNumber() const override { return last_; }
    void setStages(const ControlFile::Entries& entries) override;

private:
    unsigned first_ = 1;
    unsigned last_ = 1;
};

// Makes the channel of an update: (progress or null, path of the checked adapter program or
// "" for a single-staged distribution).
using StageChannelFactory =
    std::function<std::unique_ptr<StageChannel>(TotalProgress* progress, const std::string& adapterPath)>;

} // namespace Patcher
