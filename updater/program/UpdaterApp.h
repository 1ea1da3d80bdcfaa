// UpdaterApp: the concrete updater program: its own options (url, dest, uninstall, full, name,
// handle), TLS set-up for the downloads, and DistrUpdater as its command handler.
#pragma once

#include "updater/program/BaseApp.h"

namespace Patcher {

class UpdaterApp : public BaseApp
{
protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void handleOption(const std::string& name, const std::string& value) override;
    void defineAppOptions(Poco::Util::OptionSet& options) override;
    std::shared_ptr<CmdHandler> createCmdHandler() override;
};

} // namespace Patcher
