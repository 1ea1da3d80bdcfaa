// zelvo-service: the service program's entry.
#include "common/Logging.h"
#include "platform/StopSignals.h"
#include "service/host/CrashDump.h"
#include "service/host/TheApplication.h"

#include <Poco/AutoPtr.h>

#include <sys/resource.h>

#ifdef ZELVO_FAULT_TRIGGER
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#endif

namespace {

// Installed before main runs, so that even a failure at start-up leaves a dump.
const service::CrashDumpGuard crashDumpGuard;

#ifdef ZELVO_FAULT_TRIGGER
// Test builds only: ZELVO_TEST_FAULT=segv makes the program fault at once.
void triggerTestFault()
{
    const char* fault = std::getenv("ZELVO_TEST_FAULT");
    if (fault != nullptr && std::strcmp(fault, "segv") == 0)
    {
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    }
}
#endif

// The usual soft limit of descriptors (1024) is far below what a service serving many
// connections and files needs; the hard limit is what it may take.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread exists: the stop signals are taken by one watching thread only.
    platform::blockStopSignals();
    raiseDescriptorLimit();
    Poco::AutoPtr<service::TheApplication> application(new service::TheApplication);
#ifdef ZELVO_FAULT_TRIGGER
    triggerTestFault();
#endif
    const int code = application->runFromCommandLine(argc, argv);
    // The log's last lines are still queued for its writer.
    common::endLogging();
    return code;
}
