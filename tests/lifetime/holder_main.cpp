// A test process with the servers and peers of tests/support running, for the test that kills
// it with SIGKILL: nginx, tinyproxy, a piped peer that does not watch its input, and a child
// program. Prints "ready <work folder> <nginx port> <proxy port>" once all run, then waits.
#include "tests/support/ChildProcess.h"
#include "tests/support/Network.h"
#include "tests/support/NginxServer.h"
#include "tests/support/PipedProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tinyproxy.h"

#include <iostream>

#include <unistd.h>

int main()
{
    testsupport::TempFolder work("zelvo-lifetime-");
    const testsupport::NginxServer nginx({work.folder("site"), {}, "", ""}, work.file("nginx"));
    const testsupport::Tinyproxy proxy(work, testsupport::freePort());
    testsupport::PipedProcess peer("/usr/bin/python3", {"-c", "import time; time.sleep(600)"});
    testsupport::ChildProcess child({"sleep", "600"}, work.path());
    std::cout << "ready " << work.path() << " " << nginx.httpPort() << " " << proxy.port() << std::endl;
    for (;;)
        ::pause();
}
