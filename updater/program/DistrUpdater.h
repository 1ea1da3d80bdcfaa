// DistrUpdater: the updater's command handler. It reads the source, the destination and the
// mode from the configuration at construction, hands the distribution engine its settings
// and the stage channel maker (the adapter of multi-staged distributions), and runs one of
// uninstall, full update then update, or update. The engine's failures pass to the caller, a
// failure for lack of room as DiskFullError (code 112) whatever step it came from; once a stop
// was requested, any failure is reported as the stop (Interrupted, code 1).
#pragma once

#include "common/LogSource.h"
#include "updater/program/CmdHandler.h"

#include <Poco/AutoPtr.h>

#include <string>

namespace Poco::Util {
class AbstractConfiguration;
}

namespace Patcher {

class DistrManager;

class DistrUpdater : public CmdHandler, public LogSource
{
public:
    explicit DistrUpdater(Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration);

    bool uninstallRequested() const { return uninstall_; }
    bool fullUpdateRequested() const { return fullUpdate_; }
    const std::string& sourceUrl() const { return sourceUrl_; }
    const std::string& destinationFolder() const { return destinationFolder_; }

protected:
    void run() override;
    // Logs "Updater has been stopped by user."
    void stop() override;

private:
    void runEngine();
    // Rethrows the failure being handled, one of the file layer's for lack of room as
    // DiskFullError.
    [[noreturn]] static void throwAsRunFailure(const std::exception& error);
    void readConfiguration();
    void configure(DistrManager& manager);

    Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration_;
    bool uninstall_ = false;
    bool fullUpdate_ = false;
    std::string sourceUrl_;
    std::string destinationFolder_;
};

} // namespace Patcher
