// Drives the updater's progress printers through a scripted run, for the printer tests:
//   zelvo-progress-demo brief            the brief printer on its own thread
//   zelvo-progress-demo detailed         the detailed printer drawn step by step, with a log
//                                        line in between
//   zelvo-progress-demo dummy <handle>   the window-label printer
// Exit code 0, or 1 with a message on standard error.
#include "updater/app/BriefProgress.h"
#include "updater/app/ConsoleOutput.h"
#include "updater/app/DetailedProgress.h"
#include "updater/app/DummyProgress.h"
#include "updater/app/PatcherConsoleChannel.h"
#include "updater/app/Task.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

namespace {

using Patcher::Task;
using Patcher::TaskType;

const std::int64_t MiB = 1048576;

void pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

void runBrief()
{
    Patcher::BriefProgress progress(20);
    progress.start("Progress monitoring started...");
    Task download(nullptr, TaskType::Download, 0);
    progress.addTask(download);
    download.start(3 * MiB, 0, "distribution");
    // Three updates of 1 MiB add up to the 3 MiB given to download.start(), so a changed step
    // count needs a changed total.
    for (int step = 0; step < 3; ++step)
    {
        download.setItem("data\\part" + std::to_string(step) + ".pak", MiB);
        download.update(MiB);
        pause();
    }
    progress.stop();
}

void runDetailed(Poco::Logger& log)
{
    Patcher::DetailedProgress progress(1000);
    // Drawn once before any task is added, so the script covers the empty state too.
    progress.print(progress.percent());

    Task check(nullptr, TaskType::Check, 0);
    Task download(nullptr, TaskType::Download, 0);
    progress.addTask(check);
    progress.addTask(download);
    // The tasks have different totals, 2 and 4 MiB, and advance unevenly: at the next drawing 1
    // MiB of the download is reported and nothing of the check. The later updates bring both up to
    // their totals.
    check.start(2 * MiB, 0, "files");
    download.start(4 * MiB, 0, "distribution");
    download.setItem("data\\maps\\the-first-map-with-a-rather-long-name.pak", 2 * MiB);
    download.update(MiB);
    progress.print(progress.percent());
    pause();

    // Logged between two drawings, so the line reaches the console while a progress display is
    // already there.
    log.information("log: first stage done");
    download.setItem("data\\maps\\the-second-map-with-an-even-longer-name-than-the-first.pak", 2 * MiB);
    download.update(MiB);
    progress.print(progress.percent());
    pause();
    download.update(2 * MiB);
    check.update(2 * MiB);
    progress.print(progress.percent());
    pause();
}

void runDummy(const std::string& handle)
{
    Patcher::DummyProgress progress(10, handle);
    // A handle without a window ends the run here; main() turns the exception into exit code 1.
    if (!progress.hasWindow())
        throw std::runtime_error("no label window " + handle);
    Task uninstall(nullptr, TaskType::Uninstall, 0);
    progress.addTask(uninstall);
    uninstall.start(100, 0, "game");
    progress.start("");
    // Two items of 50 make up the 100 given to uninstall.start().
    for (const char* item : {"C:\\Games\\Foo\\data\\first.pak", "C:\\Games\\Foo\\data\\last.pak"})
    {
        uninstall.setItem(item, 50);
        uninstall.update(50);
        pause();
    }
    progress.stop();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string scenario = argc > 1 ? argv[1] : "";
    try
    {
        ConsoleOutput::create();
        Poco::Logger& log = Poco::Logger::get("demo");
        // AutoPtr takes over the reference that new created and the logger adds its own, so the
        // channel lives on when this temporary is gone.
        log.setChannel(Poco::AutoPtr<Poco::Channel>(new Patcher::PatcherConsoleChannel));
        // At a stricter level the log.information() line in runDetailed() would be dropped.
        log.setLevel(Poco::Message::PRIO_INFORMATION);
        if (scenario == "brief")
            runBrief();
        else if (scenario == "detailed")
            runDetailed(log);
        else if (scenario == "dummy" && argc > 2)
            runDummy(argv[2]);
        else
            throw std::runtime_error("usage: zelvo-progress-demo brief|detailed|dummy <handle>");
        ConsoleOutput::instance().print("demo finished\n", false);
        ConsoleOutput::destroy();
        return 0;
    }
    catch (const std::exception& e)
    {
        // The console object is destroyed on this path as well, before the message goes straight
        // to standard error.
        ConsoleOutput::destroy();
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
