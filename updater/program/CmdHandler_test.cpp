/*
 * Tests how terminal signals and console events reach a command handler and stop it.
 * RecordingHandler notes its calls, and constructing one makes it the current handler; events then
 * go either straight to the static callback or through the dispatch list. The last two tests cover
 * pause, stop and resume through the token.
 */
#include "updater/program/CmdHandler.h"

#include "updater/program/ConsoleControl.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

namespace Patcher {
namespace {

class RecordingHandler : public CmdHandler
{
public:
    std::atomic<int> stops{0};
    bool ran = false;

protected:
    void run() override { ran = true; }
    void stop() override { ++stops; }
};

struct SignalCase
{
    int signalNumber;
    int event;
};

class ConsoleSignalTest : public ::testing::TestWithParam<SignalCase>
{};

TEST_P(ConsoleSignalTest, MapsTheTerminalSignalsToTheConsoleEvents)
{
    EXPECT_EQ(GetParam().event, ConsoleControl::eventOf(GetParam().signalNumber));
}

// SIGTERM and SIGPIPE have no console event and give -1.
INSTANTIATE_TEST_SUITE_P(Signals, ConsoleSignalTest,
                         ::testing::Values(SignalCase{SIGINT, CtrlCEvent}, SignalCase{SIGQUIT, CtrlBreakEvent},
                                           SignalCase{SIGHUP, CtrlCloseEvent}, SignalCase{SIGTERM, -1},
                                           SignalCase{SIGPIPE, -1}));

struct EventCase
{
    unsigned long event;
    bool handled;
};

class ConsoleEventTest : public ::testing::TestWithParam<EventCase>
{};

TEST_P(ConsoleEventTest, StopsTheCurrentHandlerOnlyForCtrlCBreakAndClose)
{
    RecordingHandler handler;
    EXPECT_EQ(GetParam().handled, CmdHandler::consoleCtrlHandler(GetParam().event));
    // An event that is not handled must leave no trace: the token is not interrupted and stop is
    // not called.
    EXPECT_EQ(GetParam().handled, handler.token().isInterrupted());
    EXPECT_EQ(GetParam().handled ? 1 : 0, handler.stops.load());
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleEventTest,
                         ::testing::Values(EventCase{0, true}, EventCase{1, true}, EventCase{2, true},
                                           EventCase{5, false}, EventCase{6, false}));

TEST(CmdHandlerTest, WithoutACurrentHandlerTheEventIsNotHandled)
{
    {
        // Leaves its block at once, so the destructor clears the current handler before the event
        // comes.
        RecordingHandler gone;
    }
    EXPECT_FALSE(CmdHandler::consoleCtrlHandler(CtrlCEvent));
}

TEST(CmdHandlerTest, ExecuteInstallsTheConsoleHandlerAndRuns)
{
    RecordingHandler handler;
    handler.execute();
    EXPECT_TRUE(handler.ran);
    // execute added the callback to the process-wide list, so dispatch finds this handler through
    // it.
    EXPECT_TRUE(ConsoleControl::dispatch(CtrlCloseEvent));
    EXPECT_TRUE(handler.token().isInterrupted());
}

TEST(CmdHandlerTest, StopWhilePausedEndsThePauseAndCheckpointsThrow)
{
    RecordingHandler handler;
    handler.setPaused(true);
    std::thread worker([&] {
        handler.token().checkpoint();
        EXPECT_THROW(handler.token().checkpoint(), Interrupted);
    });
    // Waits until the worker is inside its first checkpoint; a stop that came earlier would make
    // that one throw, and an exception leaving the thread function ends the program.
    while (handler.token().waitingCheckpoints() == 0)
        std::this_thread::yield();
    handler.requestStop();
    // The waiting checkpoint returns; the next one throws.
    worker.join();
}

TEST(CmdHandlerTest, ResumeWithoutPauseChangesNothing)
{
    RecordingHandler handler;
    handler.setPaused(false);
    EXPECT_FALSE(handler.token().isPaused());
    EXPECT_NO_THROW(handler.token().checkpoint());
}

} // namespace
} // namespace Patcher
