// IPCModlue: the updater's events module. Over the events link (Client) it registers with
// the game id, passes every progress event of the run to the service, and turns the service's
// commands into the command handler's stop, pause and resume. A failed connection and a
// closed link stop the work (the handler's requestStop), so an updater the service can no
// longer hear or command does not run on.
//
// Threads: see Client; onTotalProgress on the progress thread under the progress lock.
#pragma once

#include "updater/app/TotalProgressEvent.h"
#include "updater/program/Client.h"

namespace Patcher {

class CmdHandler;

class IPCModlue : public Client, public TotalProgressObserver
{
public:
    // handler is borrowed and must outlive the module.
    IPCModlue(CmdHandler* handler, int registrationId);
    // Disconnects (which stops the handler, whose work has ended by then).
    ~IPCModlue() override;

    void onTotalProgress(const TotalProgressEvent& event) override;

protected:
    // {"name":"stop"|"pause"|"resume"}; anything else is logged and ignored.
    void onMessage(const std::string& text) override;
    void onConnected() override;
    void onConnectFailed() override;
    void onDisconnected() override;

private:
    CmdHandler* handler_;
};

} // namespace Patcher
