// zelvo-cert-tool: makes the browsers of the machine and of the session user trust the web
// bridge's certification authority. No arguments; exit code 0 on success, 1 otherwise.
#include "common/ExceptionText.h"
#include "common/Log.h"
#include "common/Logging.h"
#include "platform/ModulePath.h"
#include "platform/Session.h"
#include "tools/certtool/CertTool.h"
#include "tools/certtool/CertToolSettings.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

int main()
{
    common::initLogging(common::CertTool, "", common::kLogPattern);
    Poco::Logger& root = Poco::Logger::root();
    LOG_INFO(root, "--------------- CERT TOOL STARTED ----------------");
    bool result = false;
    try
    {
        const std::string programFolder = platform::getModuleHostFolder();
        CertTool tool(CertToolSettings::load(programFolder), platform::activeSessionUser());
        result = tool.run();
    }
    catch (...)
    {
        LOG_ERROR(root, common::currentExceptionText({"exception: ", "exception: ", "unknown exception."}));
    }
    LOG_INFO(root, "---------------- CERT TOOL ENDED -----------------");
    return result ? 0 : 1;
}
