/*
 * Decides whether a link may be opened and starts the opener program for it, reporting whether a
 * process was started.
 */
#include "tray/LinkOpener.h"

#include "common/Log.h"
#include "platform/ProcessStart.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cstring>

namespace tray {

bool isWebLink(const std::string& url)
{
    try
    {
        const Poco::URI uri(url);
        const std::string scheme = Poco::toLower(uri.getScheme());
        return (scheme == "http" || scheme == "https") && !uri.getHost().empty();
    }
    catch (const Poco::Exception&)
    {
        // Text that Poco cannot parse as a URI counts as no web link instead of raising an
        // exception to the caller.
        return false;
    }
}

bool openUrl(const std::string& url, const std::string& opener, Poco::Logger& logger)
{
    LOG_INFO(logger, url);
    if (url.empty())
        return false;
    if (!isWebLink(url))
    {
        LOG_WARNING(logger, "not a web link, not opened: " << url);
        return false;
    }
    platform::ProcessStartOptions options;
    options.program = opener;
    // The vector's first element is the program's own name by convention; the link follows as one
    // element, so spaces in it do not split it.
    options.arguments = {opener, url};
    options.newSession = true;
    const platform::ProcessStartResult started = platform::startProcess(options);
    if (!started.process)
    {
        LOG_ERROR(logger, "cannot start " << opener << ": " << std::strerror(started.error));
        return false;
    }
    return true;
}

} // namespace tray
