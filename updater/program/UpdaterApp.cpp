/*
 * Turns the command line into configuration keys and hands that configuration to a DistrUpdater.
 * Options with a binding are stored under their key by Poco, while handleOption stores the two
 * switches that have none. Poco's SSL support is set up after the base class and taken down before
 * it.
 */
#include "updater/program/UpdaterApp.h"

#include "updater/program/DistrUpdater.h"

#include <Poco/Net/SSLManager.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

namespace Patcher {

void UpdaterApp::initialize(Poco::Util::Application& self)
{
    BaseApp::initialize(self);
    Poco::Net::initializeSSL();
}

void UpdaterApp::uninitialize()
{
    // Mirrors initialize in reverse, so SSL is released while the base class is still up.
    Poco::Net::uninitializeSSL();
    BaseApp::uninitialize();
}

void UpdaterApp::handleOption(const std::string& name, const std::string& value)
{
    // Presence alone counts: a value given with either switch is not looked at here, and the key
    // becomes "1".
    if (name == "uninstall")
        config().setString("dest.uninstall", "1");
    else if (name == "full")
        config().setString("dest.full-update", "1");
    BaseApp::handleOption(name, value);
}

void UpdaterApp::defineAppOptions(Poco::Util::OptionSet& options)
{
    using Poco::Util::Option;
    options.addOption(Option("url", "u", "url or local path of the distribution")
                          .required(true)
                          .repeatable(false)
                          .argument("value")
                          .binding("src.url"));
    options.addOption(Option("dest", "d", "destination directory")
                          .required(true)
                          .repeatable(false)
                          .argument("value")
                          .binding("dest.dir"));
    options.addOption(Option("uninstall", "U", "uninstall destination content")
                          .required(false)
                          .repeatable(false)
                          .argument("value", false));
    options.addOption(
        Option("full", "f", "perform full update").required(false).repeatable(false).argument("value", false));
    options.addOption(Option("name", "n", "name of the distribution")
                          .required(false)
                          .repeatable(false)
                          .argument("value")
                          .binding("src.name"));
    options.addOption(Option("handle", "H", "handle for text label under the windows os.")
                          .required(false)
                          .repeatable(false)
                          .argument("value")
                          .binding("wnd.handle"));
}

std::shared_ptr<CmdHandler> UpdaterApp::createCmdHandler()
{
    // The true argument makes the AutoPtr take a reference of its own. Without it, the handler's
    // release would drop the reference the application still holds on its configuration.
    return std::make_shared<DistrUpdater>(Poco::AutoPtr<Poco::Util::AbstractConfiguration>(&config(), true));
}

} // namespace Patcher
