// zelvo-ui: shows the folder dialog a "browseDir" request on its command line asks for, sends
// the chosen folder to the service and ends. Exit code 0, also when nothing was chosen; 1 when
// a chosen folder could not be delivered within the reply wait.
#include "common/Log.h"
#include "common/Logging.h"
#include "platform/ModulePath.h"
#include "ui/FolderDialog.h"
#include "ui/ReplyWait.h"
#include "ui/UIClient.h"

#include <Poco/Logger.h>

#include <string>
#include <unistd.h>

namespace {

// The launcher hands the whole message over as one argument; a hand-typed command line may
// split it, so the arguments are joined again.
std::string commandLineText(int argc, char** argv)
{
    std::string text;
    for (int i = 1; i < argc; ++i)
    {
        if (i > 1)
            text += ' ';
        text += argv[i];
    }
    return text;
}

int run(int argc, char** argv, Poco::Logger& log)
{
    ui::UIClient client(ui::chooseFolder, platform::getModuleHostFolder());
    client.enableReconnect();
    client.dispatchMessage(commandLineText(argc, argv));
    if (!client.hasReply())
        return 0;
    const std::chrono::milliseconds limit = ui::replyWait();
    if (client.waitUntilSent(limit))
        return 0;
    LOG_ERROR(log, "the chosen folder did not reach the service within " << limit.count()
                                                                         << " ms and is lost: " << client.reply());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    common::initLogging(common::Ui, "_" + std::to_string(::getpid()), common::kLogPattern);
    Poco::Logger& log = Poco::Logger::get("UI");
    try
    {
        return run(argc, argv, log);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(log, "std::exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(log, "unknown exception");
    }
    return 0;
}
