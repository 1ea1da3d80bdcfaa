/*
 * Makes the plug-in objects and passes module start-up and shut-down on to LauncherZelvo, with
 * initialized_ dropping repeated calls.
 */
#include "plugin/PluginFactory.h"

#include "plugin/LauncherZelvo.h"

std::shared_ptr<LauncherZelvo> PluginFactory::makePlugin(const std::string& mimeType)
{
    return std::make_shared<LauncherZelvo>(mimeType);
}

void PluginFactory::initializeModule()
{
    if (initialized_)
        return;
    initialized_ = true;
    LauncherZelvo::initializeModule();
}

void PluginFactory::shutdownModule()
{
    if (!initialized_)
        return;
    // Clearing the flag lets a later initializeModule() run the start-up again.
    initialized_ = false;
    LauncherZelvo::shutdownModule();
}

std::shared_ptr<PluginFactory> pluginFactoryInstance()
{
    static const std::shared_ptr<PluginFactory> factory = std::make_shared<PluginFactory>();
    return factory;
}
