// launch-report: a program for the process-launch tests. It writes what it was started with
// (user, groups, folder, arguments, descriptors, environment, parent) as "key=value" lines to
// the file named by ZELVO_TEST_REPORT, then behaves as ZELVO_TEST_REPORT_MODE says:
// "exit:<n>" ends with n, "signal:<n>" ends by signal n, "wait" waits until killed; otherwise
// it ends with 0. The report is written under another name and renamed, so a reader never sees
// half of it.
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string linkTarget(const std::string& path)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return length < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

std::string openDescriptors()
{
    std::string list;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return "?";
    const std::string own = std::to_string(::dirfd(folder));
    while (const dirent* entry = ::readdir(folder))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == own)
            continue;
        list += (list.empty() ? "" : ",") + name;
    }
    ::closedir(folder);
    return list;
}

std::string groups()
{
    std::vector<gid_t> ids(static_cast<std::size_t>(::getgroups(0, nullptr)));
    const int count = ::getgroups(static_cast<int>(ids.size()), ids.data());
    std::string list;
    for (int i = 0; i < count; ++i)
        list += (list.empty() ? "" : ",") + std::to_string(ids[static_cast<std::size_t>(i)]);
    return list;
}

std::string report(int argc, char** argv)
{
    std::ostringstream out;
    char cwd[PATH_MAX] = "";
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        cwd[0] = '\0';
    out << "uid=" << ::getuid() << "\neuid=" << ::geteuid() << "\ngid=" << ::getgid() << "\negid=" << ::getegid()
        << "\ngroups=" << groups() << "\ncwd=" << cwd << "\nppid=" << ::getppid()
        << "\nparentExe=" << linkTarget("/proc/" + std::to_string(::getppid()) + "/exe") << "\nsid=" << ::getsid(0)
        << "\npid=" << ::getpid() << "\nfds=" << openDescriptors() << "\nstdin=" << linkTarget("/proc/self/fd/0")
        << "\nstdout=" << linkTarget("/proc/self/fd/1") << "\nstderr=" << linkTarget("/proc/self/fd/2")
        << "\nargc=" << argc << "\n";
    for (int i = 0; i < argc; ++i)
        out << "arg" << i << "=" << argv[i] << "\n";
    for (char** entry = environ; *entry != nullptr; ++entry)
        out << "env:" << *entry << "\n";
    return out.str();
}

void writeReport(const std::string& text)
{
    const char* path = std::getenv("ZELVO_TEST_REPORT");
    if (path == nullptr || *path == '\0')
        return;
    const std::string partial = std::string(path) + ".partial";
    {
        std::ofstream file(partial, std::ios::binary);
        file << text;
    }
    std::rename(partial.c_str(), path);
}

} // namespace

int main(int argc, char** argv)
{
    writeReport(report(argc, argv));
    const char* modeText = std::getenv("ZELVO_TEST_REPORT_MODE");
    const std::string mode = modeText != nullptr ? modeText : "";
    if (mode.compare(0, 5, "exit:") == 0)
        return std::atoi(mode.c_str() + 5);
    if (mode.compare(0, 7, "signal:") == 0)
    {
        const int number = std::atoi(mode.c_str() + 7);
        std::signal(number, SIG_DFL);
        std::raise(number);
        return 99; // the signal did not end us
    }
    if (mode == "wait")
    {
        for (;;)
            ::pause();
    }
    return 0;
}
