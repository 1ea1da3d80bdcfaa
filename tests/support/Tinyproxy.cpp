#include "tests/support/Tinyproxy.h"

#include "tests/support/Network.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

Tinyproxy::Tinyproxy(const TempFolder& work, std::uint16_t port, const std::string& address)
    : port_(port)
    , address_(address)
    , logPath_(work.file("tinyproxy.log"))
{
    // Made beforehand: as root it runs as nobody, who cannot create a file in the folder.
    std::ofstream{logPath_};
    ::chmod(logPath_.c_str(), 0666);
    std::ofstream(work.file("tinyproxy.conf"))
        << "Port " << port_ << "\nListen " << address_ << "\nTimeout 60\nMaxClients 20\nAllow 127.0.0.0/8\n"
        << "LogLevel Info\nLogFile \"" << logPath_ << "\"\n";
    std::vector<std::string> argv{"/usr/bin/tinyproxy", "-d", "-c", work.file("tinyproxy.conf")};
    // As root it runs as nobody from the start: had it switched users itself, it would have
    // dropped the signal that ends it with the test.
    if (::geteuid() == 0)
        argv.insert(argv.begin(),
                    {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--pdeathsig", "keep"});
    process_ = std::make_unique<ChildProcess>(argv, work.path());
    if (!waitForPort(port_, std::chrono::seconds(10), address_))
        throw std::runtime_error("tinyproxy did not start: " + process_->errors());
}

std::string Tinyproxy::log() const
{
    std::ifstream in(logPath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace testsupport
