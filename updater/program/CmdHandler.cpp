/*
 * Keeps a process-wide pointer to the newest handler, so that a console event can stop the work
 * which execute runs, through its flag, its stop method and its token.
 */
#include "updater/program/CmdHandler.h"

#include "updater/program/ConsoleControl.h"

#include <mutex>

namespace Patcher {

namespace {

// Guards the current handler against a console event that arrives while it is destroyed.
std::mutex currentMutex;
CmdHandler* current = nullptr;

} // namespace

CmdHandler::CmdHandler()
{
    std::lock_guard<std::mutex> lock(currentMutex);
    current = this;
}

CmdHandler::~CmdHandler()
{
    std::lock_guard<std::mutex> lock(currentMutex);
    // A handler made later may have taken the place; it must stay current.
    if (current == this)
        current = nullptr;
}

void CmdHandler::execute()
{
    ConsoleControl::addHandler(&CmdHandler::consoleCtrlHandler);
    run();
}

void CmdHandler::requestStop()
{
    // Set first, so that work ended by the interrupt already sees stopRequested as true.
    stopRequested_ = true;
    stop();
    token_.interrupt();
}

void CmdHandler::setPaused(bool paused)
{
    if (paused)
        token_.pause();
    else
        token_.resume();
}

bool CmdHandler::consoleCtrlHandler(unsigned long event)
{
    if (event != CtrlCEvent && event != CtrlBreakEvent && event != CtrlCloseEvent)
        return false;
    std::lock_guard<std::mutex> lock(currentMutex);
    if (current == nullptr)
        return false;
    current->requestStop();
    return true;
}

} // namespace Patcher
