// PluginFactory: how the module's entry points reach the program: one per process, made on
// the first call of pluginFactoryInstance() and kept until the module unloads. It makes a
// LauncherZelvo for every plug-in element (whatever the MIME type) and runs the module's
// start-up once and its shut-down.
// Threads: the browser's main thread.
#pragma once

#include <memory>
#include <string>

class LauncherZelvo;

class PluginFactory
{
public:
    std::shared_ptr<LauncherZelvo> makePlugin(const std::string& mimeType);
    // Once per process until shutdownModule; a second call does nothing.
    void initializeModule();
    void shutdownModule();

private:
    bool initialized_ = false;
};

std::shared_ptr<PluginFactory> pluginFactoryInstance();
