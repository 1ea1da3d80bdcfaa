#include "platform/CrashHandler.h"

#include "platform/FileFacts.h"
#include "platform/WriteAll.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t kPathCapacity = 4096;

// Everything the handler needs, prepared outside it.
char dumpFolder[kPathCapacity];
char dumpName[256];
volatile long utcOffsetSeconds = 0;
volatile sig_atomic_t handling = 0;
alignas(16) char alternateStack[1 << 16];

// A fixed buffer that only appends; what does not fit is cut.
class Text
{
public:
    void add(const char* text)
    {
        while (*text != '\0' && _length + 1 < sizeof _buffer)
            _buffer[_length++] = *text++;
        _buffer[_length] = '\0';
    }
    void addDecimal(std::uint64_t value, int width = 1)
    {
        char digits[24];
        int count = 0;
        do
        {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int i = count; i < width; ++i)
            add("0");
        char one[2] = {0, 0};
        while (count > 0)
        {
            one[0] = digits[--count];
            add(one);
        }
    }
    void addSigned(long long value)
    {
        if (value < 0)
        {
            add("-");
            addDecimal(static_cast<std::uint64_t>(-(value + 1)) + 1);
        }
        else
            addDecimal(static_cast<std::uint64_t>(value));
    }
    void addHex(std::uint64_t value)
    {
        add("0x");
        char one[2] = {0, 0};
        for (int shift = 60; shift >= 0; shift -= 4)
        {
            one[0] = "0123456789abcdef"[(value >> shift) & 0xf];
            add(one);
        }
    }
    const char* text() const { return _buffer; }
    std::size_t length() const { return _length; }
    void clear()
    {
        _length = 0;
        _buffer[0] = '\0';
    }

private:
    char _buffer[kPathCapacity + 512] = {};
    std::size_t _length = 0;
};

void writeText(int fd, const Text& text)
{
    writeAll(fd, text.text(), text.length());
}

// The dump file: remembers the first failed write, after which nothing more is written.
class DumpFile
{
public:
    explicit DumpFile(int fd) : _fd(fd) {}
    int fd() const { return _fd; }
    int error() const { return _error; }
    void write(const char* data, std::size_t length)
    {
        if (_error == 0)
            _error = writeAll(_fd, data, length);
    }
    void write(const Text& text) { write(text.text(), text.length()); }
    void write(const char* text) { write(text, std::strlen(text)); }

private:
    int _fd;
    int _error = 0;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(long long days, long long& year, unsigned& month, unsigned& day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    year = static_cast<long long>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

void addTimeSuffix(Text& text, std::time_t utc, long offset)
{
    const long long local = static_cast<long long>(utc) + offset;
    long long days = local / 86400;
    long long seconds = local % 86400;
    if (seconds < 0)
    {
        seconds += 86400;
        --days;
    }
    long long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    text.add("_");
    text.addDecimal(static_cast<std::uint64_t>(year), 4);
    text.add("-");
    text.addDecimal(month, 2);
    text.add("-");
    text.addDecimal(day, 2);
    text.add("_");
    text.addDecimal(static_cast<std::uint64_t>(seconds / 3600), 2);
    text.add("-");
    text.addDecimal(static_cast<std::uint64_t>(seconds / 60 % 60), 2);
    text.add("-");
    text.addDecimal(static_cast<std::uint64_t>(seconds % 60), 2);
}

long currentUtcOffset(std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    return local.tm_gmtoff;
}

const char* signalName(int number)
{
    switch (number)
    {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "signal";
    }
}

// mkdir -p, with mkdir only.
void makeFolders(const char* path)
{
    char partial[kPathCapacity];
    std::size_t length = 0;
    for (const char* c = path; *c != '\0' && length + 1 < sizeof partial; ++c)
    {
        if (*c == '/' && length > 0)
        {
            partial[length] = '\0';
            ::mkdir(partial, 0755);
        }
        partial[length++] = *c;
    }
    partial[length] = '\0';
    ::mkdir(partial, 0755);
}

void writeRegisters(DumpFile& dump, void* context)
{
#if defined(__x86_64__)
    static const struct
    {
        const char* name;
        int index;
    } registers[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP},   {"rax", REG_RAX}, {"rbx", REG_RBX},
                     {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},   {"rdi", REG_RDI}, {"r8", REG_R8},
                     {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},   {"r12", REG_R12}, {"r13", REG_R13},
                     {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}};
    const auto* user = static_cast<const ucontext_t*>(context);
    Text line;
    for (const auto& reg : registers)
    {
        line.clear();
        line.add("  ");
        line.add(reg.name);
        line.add(" ");
        line.addHex(static_cast<std::uint64_t>(user->uc_mcontext.gregs[reg.index]));
        line.add("\n");
        dump.write(line);
    }
#else
    (void)context;
    dump.write("  (not recorded on this architecture)\n");
#endif
}

void copyMemoryMap(DumpFile& dump)
{
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(maps, buffer, sizeof buffer)) > 0)
        dump.write(buffer, static_cast<std::size_t>(n));
    ::close(maps);
}

void reportFailure(const char* what, const Text& path, int error)
{
    Text message;
    message.add(what);
    message.add(" '");
    message.add(path.text());
    message.add("' (error ");
    message.addDecimal(static_cast<std::uint64_t>(error));
    message.add(")\n");
    writeText(STDERR_FILENO, message);
}

void writeDump(int number, const siginfo_t* info, void* context)
{
    Text path;
    path.add(dumpFolder);
    path.add("/");
    path.add(dumpName);
    addTimeSuffix(path, ::time(nullptr), utcOffsetSeconds);
    path.add(".dmp");
    makeFolders(dumpFolder);
    if (!isFolder(dumpFolder))
    {
        // The file is still tried: its failure says why.
        Text message;
        message.add("failed to create directory ");
        message.add(dumpFolder);
        message.add("/\n");
        writeText(STDERR_FILENO, message);
    }

    const int fd = ::open(path.text(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        reportFailure("Failed to create dump file", path, errno);
        return;
    }
    DumpFile dump(fd);
    Text head;
    head.add("crash dump of ");
    head.add(dumpName);
    head.add("\nsignal: ");
    head.addDecimal(static_cast<std::uint64_t>(number));
    head.add(" (");
    head.add(signalName(number));
    head.add(")\ncode: ");
    head.addSigned(info != nullptr ? info->si_code : 0);
    head.add("\naddress: ");
    head.addHex(info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    head.add("\nprocess: ");
    head.addDecimal(static_cast<std::uint64_t>(::getpid()));
    head.add("\nthread: ");
    head.addDecimal(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
    head.add("\nregisters:\n");
    dump.write(head);
    writeRegisters(dump, context);
    dump.write("backtrace:\n");
    if (dump.error() == 0)
    {
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, dump.fd());
    }
    dump.write("memory map:\n");
    copyMemoryMap(dump);
    const int error = dump.error() != 0 ? dump.error() : (::close(fd) != 0 ? errno : 0);
    if (dump.error() != 0)
        ::close(fd);
    if (error != 0)
    {
        reportFailure("Failed to save dump file to", path, error);
        return;
    }
    Text message;
    message.add("Saved dump file to ");
    message.add(path.text());
    message.add("\n");
    writeText(STDERR_FILENO, message);
}

void restoreDefault(int number)
{
    struct sigaction action
    {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
}

void onFatalSignal(int number, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    // A fault inside the dump (or in another thread meanwhile) ends the process plainly.
    if (handling == 0)
    {
        handling = 1;
        writeDump(number, info, context);
    }
    restoreDefault(number);
    errno = savedErrno;
    // Blocked while this handler runs: delivered, with the default action, when it returns.
    ::raise(number);
}

void copyLimited(char* target, std::size_t capacity, const std::string& text)
{
    const std::size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

} // namespace

std::string crashDumpTimeSuffix(std::time_t time)
{
    Text text;
    addTimeSuffix(text, time, currentUtcOffset(time));
    return text.text();
}

void installCrashHandler(const std::string& folder, const std::string& name)
{
    copyLimited(dumpFolder, sizeof dumpFolder, folder.empty() ? std::string(".") : folder);
    copyLimited(dumpName, sizeof dumpName, name.empty() ? std::string("Application") : name);
    utcOffsetSeconds = currentUtcOffset(::time(nullptr));
    // The first backtrace loads the unwinder, which allocates: not inside the handler.
    void* frames[2];
    ::backtrace(frames, 2);

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action
    {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int number : kFatalSignals)
        ::sigaction(number, &action, nullptr);
}

} // namespace platform
