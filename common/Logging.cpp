#include "common/Logging.h"

#include "common/FileError.h"
#include "common/LogMaskingChannel.h"
#include "common/PlatformUtilities.h"
#include "common/QueuedLogChannel.h"
#include "platform/ModulePath.h"
#include "platform/Paths.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {
namespace {

const char kLogRoot[] = "brvk\\logs\\";

const char* kindFolderName(ProgramKind kind)
{
    switch (kind)
    {
    case Service:
        return "service";
    case Plugin:
        return "plugin";
    case Tray:
        return "tray";
    case Ui:
        return "ui";
    case CertTool:
        return "certtool";
    case Updater:
        return "updater";
    }
    return "";
}

// A log folder component is ours alone: created 0700, or already a real folder (no symbolic
// link) owned by us, tightened to 0700. Anything else is refused, so that nobody else can read
// our logs or redirect them.
void makePrivateFolder(const std::string& hostFolder)
{
    if (::mkdir(hostFolder.c_str(), 0700) != 0 && errno != EEXIST)
        throwFileError(hostFolder, errno);
    struct stat info
    {};
    if (::lstat(hostFolder.c_str(), &info) != 0)
        throwFileError(hostFolder, errno);
    if (!S_ISDIR(info.st_mode))
        throw Poco::FileExistsException(hostFolder + " exists and is not a folder", EEXIST);
    if (info.st_uid != ::geteuid())
        throw Poco::FileAccessDeniedException(hostFolder + " belongs to another user", EACCES);
    if ((info.st_mode & 07777) != 0700 && ::chmod(hostFolder.c_str(), 0700) != 0)
        throwFileError(hostFolder, errno);
}

// Logs never go below a folder that others may write into (a shared /tmp): they could take
// the names first.
void requirePrivateTemp(const std::string& hostFolder)
{
    Poco::File(hostFolder).createDirectories();
    struct stat info
    {};
    if (::stat(hostFolder.c_str(), &info) != 0)
        throwFileError(hostFolder, errno);
    if ((info.st_mode & 0022) != 0)
        throw Poco::FileAccessDeniedException(hostFolder + " is shared with other users; no log is kept there", EACCES);
}

// Creates the log file when missing, refusing a symbolic link or anything but a regular file
// at its name; the file channel then appends to what is known to be a plain file of ours.
void prepareLogFile(const std::string& hostFile)
{
    const int fd = ::open(hostFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        throwFileError(hostFile, errno);
    struct stat info
    {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular)
        throw Poco::FileException(hostFile + " is not a regular file");
}

// What the service's queue may hold before lines are dropped.
constexpr std::size_t kQueuedLogBytes = 8 * 1024 * 1024;

// The service's queued file channel, which endLogging drains before the chain closes.
Poco::AutoPtr<Poco::Channel>& queuedFile()
{
    static Poco::AutoPtr<Poco::Channel> channel;
    return channel;
}

void installChannels(const std::string& hostFile, const std::string& pattern, bool queued)
{
    prepareLogFile(hostFile);

    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(hostFile));
    file->setProperty(Poco::FileChannel::PROP_ROTATION, "20M");
    file->setProperty(Poco::FileChannel::PROP_ARCHIVE, "number");
    file->setProperty(Poco::FileChannel::PROP_PURGECOUNT, "10");
    file->setProperty(Poco::FileChannel::PROP_FLUSH, "false");
    file->setProperty(Poco::FileChannel::PROP_TIMES, "local");

    Poco::AutoPtr<Poco::Channel> fileEnd(file);
    if (queued)
    {
        // Only the file's lines are queued: a console still shows each line as it is logged.
        fileEnd = new QueuedLogChannel(fileEnd, kQueuedLogBytes);
        fileEnd->open();
        queuedFile() = fileEnd;
    }
    Poco::AutoPtr<Poco::SplitterChannel> splitter(new Poco::SplitterChannel);
    splitter->addChannel(fileEnd);

    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter(pattern));
    formatter->setProperty("times", "local");
    Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter, splitter));
    formatting->open();

    Poco::Logger& root = Poco::Logger::root();
    // A console channel installed earlier keeps receiving every message.
    if (Poco::Channel::Ptr previous = root.getChannel())
        splitter->addChannel(previous);
    root.setLevel(Poco::Message::PRIO_TRACE);
    root.setChannel(Poco::AutoPtr<Poco::Channel>(new LogMaskingChannel(formatting)));
}

} // namespace

std::string getLogSubdirectory(ProgramKind kind)
{
    return kLogRoot + std::string(kindFolderName(kind));
}

std::string getLogDirectory(ProgramKind kind)
{
    const std::string temp = getTempDir();
    if (temp.empty())
        throw Poco::FileNotFoundException("no temporary folder for the log");
    requirePrivateTemp(platform::hostPath(temp));
    std::string folder = temp + "brvk";
    makePrivateFolder(platform::hostPath(folder));
    folder += "\\logs";
    makePrivateFolder(platform::hostPath(folder));
    const std::string kindFolder = kindFolderName(kind);
    if (kindFolder.empty())
        return folder + "\\";
    folder += "\\" + kindFolder;
    makePrivateFolder(platform::hostPath(folder));
    return folder;
}

std::string getLogFilePath(ProgramKind kind, const std::string& suffix)
{
    std::string folder = getLogDirectory(kind);
    if (folder.empty() || folder.back() != '\\')
        folder += '\\';
    return folder + platform::getProgramBaseName(::getpid()) + suffix + ".log";
}

void initLogging(ProgramKind kind, const std::string& suffix, const std::string& pattern)
{
    try
    {
        // The service's threads that serve pages never wait for the log's file.
        installChannels(platform::hostPath(getLogFilePath(kind, suffix)), pattern, kind == Service);
    }
    catch (...)
    {
        // Without a log the program still runs; nothing is reported.
        try
        {
            Poco::Logger::root().setChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel));
        }
        catch (...)
        {
        }
    }
}

void endLogging() noexcept
{
    try
    {
        // The queue drains first, while the chain still brings it what other threads log meanwhile;
        // the chain's close would drop it under the splitter's lock, which every logger takes.
        if (Poco::AutoPtr<Poco::Channel> queued = std::exchange(queuedFile(), {}))
            queued->close();
        if (Poco::Channel::Ptr channel = Poco::Logger::root().getChannel())
            channel->close();
    }
    catch (...)
    {
    }
}

std::string formatDouble(double value, int digits)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::showpoint << std::setprecision(digits < 0 ? 0 : digits) << value;
    return text.str();
}

} // namespace common
