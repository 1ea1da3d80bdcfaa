/*
 * Starts programs with fork and exec on chosen standard descriptors, then waits for, signals and
 * reaps them. The parent prepares the path, arguments and environment before the fork, so the
 * child only makes system calls until exec. If exec fails, its errno comes back through a pipe and
 * the constructor throws. Afterwards wait() is where the exit status is collected; it is kept in
 * status_, which running(), signal() and the destructor go by.
 */
#include "tests/support/ChildProcess.h"

#include "tests/support/TempFolder.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Atomic, so children started from several threads get different numbers; together with the
// process id this keeps their output file names apart.
std::atomic<unsigned> childCounter{0};

int decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // SIGKILL is 9, so a child killed by it gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The path exec is given: looked up before the fork, where the child can no longer allocate.
std::string programPath(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* variable = std::getenv("PATH");
    const std::string folders = variable ? variable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    for (;;)
    {
        const std::size_t end = folders.find(':', begin);
        // An empty entry stands for the current folder. With "/opt/bin:/bin" the first colon is at
        // 8, so the first folder is substr(0, 8) and the next search begins at 9.
        const std::string folder = folders.substr(begin, end == std::string::npos ? end : end - begin);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        // Nothing was found. execve does no PATH search, so the bare name is tried in the working
        // directory, and a failure there is reported like any other.
        if (end == std::string::npos)
            return name;
        begin = end + 1;
    }
}

// The test's environment with the extra entries set over it (an entry replaces one of its name).
std::vector<std::string> childEnvironment(const std::vector<std::string>& extraEnvironment)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text(*entry);
        // The '=' belongs to the prefix: "PATH=" is replaced by an extra "PATH=/bin" but not by
        // "PATHEXT=x".
        const std::string prefix = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& extra : extraEnvironment)
            replaced = replaced || extra.compare(0, prefix.size(), prefix) == 0;
        if (!replaced)
            environment.push_back(text);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    return environment;
}

// The array execve expects, closed by a null pointer. It points into the given strings, so they
// must outlive it unchanged.
std::vector<char*> pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (const std::string& text : texts)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void failInChild(int report)
{
    // Saved first, because write may change errno. _exit then skips the exit handlers and stream
    // buffers copied from the test.
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// In the child, between fork and exec: the test has other threads, so nothing here allocates
// or takes a lock.
[[noreturn]] void becomeChild(pid_t parent, const char* program, char* const* argv, char* const* environment,
                              const int (&standard)[3], int report)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        failInChild(report);
    if (::getppid() != parent)
        ::_exit(127); // the test ended before the signal was set
    // Ignored signals and the signal mask survive exec. A test that ignores or blocks SIGTERM
    // would otherwise pass that on, and the child would not end with it.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &fallback, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd < 3; ++fd)
    {
        // dup2 leaves the copy open across exec, but does nothing when both numbers are equal; in
        // that case the close-on-exec flag has to be cleared by hand.
        if (standard[fd] != fd && ::dup2(standard[fd], fd) < 0)
            failInChild(report);
        else if (standard[fd] == fd)
            ::fcntl(fd, F_SETFD, 0);
    }
    // No other descriptor of the test: a socket or pipe the child held would outlive the test.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    {
        // Fallback where close_range is refused, for instance by an older kernel. Descriptors are
        // marked rather than closed, so report still works if execve fails.
        for (int fd = 3; fd < 65536; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(program, argv, environment);
    failInChild(report);
}

pid_t startProcess(const std::vector<std::string>& argv, const int (&standard)[3],
                   const std::vector<std::string>& extraEnvironment)
{
    // at() throws on an empty argv, before there is a pipe or process to clean up.
    const std::string program = programPath(argv.at(0));
    std::vector<char*> arguments = pointers(argv);
    const std::vector<std::string> environment = childEnvironment(extraEnvironment);
    std::vector<char*> environmentPointers = pointers(environment);

    // The child reports here why exec failed; exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    // Taken before the fork: the child compares it with getppid() to notice that the test has
    // already gone.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        becomeChild(parent, program.c_str(), arguments.data(), environmentPointers.data(), standard, report[1]);
    // Kept because close may overwrite errno. The parent must close its write end before reading,
    // or the read would never see the end of the pipe.
    const int forkError = errno;
    ::close(report[1]);
    int childError = 0;
    ssize_t got = 0;
    if (pid > 0)
    {
        // Blocks until the child's write end closes. No bytes means that no error was reported,
        // normally because exec succeeded; otherwise the bytes are the child's errno.
        do
            got = ::read(report[0], &childError, sizeof childError);
        while (got < 0 && errno == EINTR);
    }
    ::close(report[0]);
    if (pid < 0)
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(forkError));
    if (got > 0)
    {
        // The failed child is reaped here, since no ChildProcess will exist to do it.
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(childError));
    }
    return pid;
}

int openOrThrow(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputFolder,
                           const std::vector<std::string>& extraEnvironment)
{
    const unsigned number = ++childCounter;
    stdoutPath_ = outputFolder + "/child-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".out";
    stderrPath_ = outputFolder + "/child-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".err";
    // -1 marks what is not open yet, so the handler closes just the files that were opened before
    // the failure.
    int standard[3] = {-1, -1, -1};
    try
    {
        standard[0] = openOrThrow("/dev/null", O_RDONLY);
        standard[1] = openOrThrow(stdoutPath_, O_WRONLY | O_CREAT | O_TRUNC);
        standard[2] = openOrThrow(stderrPath_, O_WRONLY | O_CREAT | O_TRUNC);
        pid_ = startProcess(argv, standard, extraEnvironment);
    }
    catch (...)
    {
        for (const int fd : standard)
            if (fd >= 0)
                ::close(fd);
        throw;
    }
    // The child has its own copies by now.
    for (const int fd : standard)
        ::close(fd);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int input, int output, int error,
                           const std::vector<std::string>& extraEnvironment)
{
    // No files are made here, so stdoutPath_ and stderrPath_ stay empty.
    const int standard[3] = {input, output, error};
    pid_ = startProcess(argv, standard, extraEnvironment);
}

ChildProcess::~ChildProcess()
{
    if (running())
    {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(30));
    }
}

// Polls every 10 ms, looking at the child before the clock: a zero time-out still checks once, and
// 25 ms may take about 30. A child can be reaped only once, so later calls return the stored
// status.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_)
    {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
        {
            status_ = decode(status);
            break;
        }
        if (done < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool ChildProcess::running()
{
    return !wait(std::chrono::milliseconds(0)).has_value() && pid_ > 0;
}

void ChildProcess::signal(int signalNumber)
{
    // Once the child is reaped the kernel may give its number to another process, so nothing is
    // sent.
    if (!status_)
        ::kill(pid_, signalNumber);
}

std::string ChildProcess::output() const
{
    return readFile(stdoutPath_);
}

std::string ChildProcess::errors() const
{
    return readFile(stderrPath_);
}

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& outputFolder,
                         std::chrono::milliseconds timeout, const std::vector<std::string>& extraEnvironment)
{
    ChildProcess child(argv, outputFolder, extraEnvironment);
    ProgramResult result;
    // Taken before the kill, so a program that ran out of time reports -1 and not 137. The second
    // wait reaps it before its files are read.
    const std::optional<int> status = child.wait(timeout);
    if (!status)
        child.signal(SIGKILL);
    child.wait(std::chrono::seconds(30));
    result.status = status.value_or(-1);
    result.output = child.output();
    result.errors = child.errors();
    return result;
}

} // namespace testsupport
