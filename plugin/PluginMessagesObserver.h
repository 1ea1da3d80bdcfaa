// The one way the plug-in's link reaches the page: every message of the service and every
// notice about the link, as a JSON text. Called from any of the client's threads.
#pragma once

#include <string>

class PluginMessagesObserver
{
public:
    virtual ~PluginMessagesObserver() = default;
    virtual void onDataAvailable(const std::string& text) = 0;
};
