#include "updatemodule/ChecksumCache.h"

#include "platform/FileReplace.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace updatemodule {

namespace {

constexpr std::string_view kTag = "qivUpdaterCRCCache";
constexpr std::size_t kMaxCacheLine = 2047;
constexpr unsigned kMaxNumber = 100;
constexpr std::uint64_t kCreditStep = 1000000;
constexpr std::size_t kCacheReadBlock = 65536;

} // namespace

// The cache file read one line at a time from the descriptor openRead gave (a regular file of
// the user's, opened without blocking): only the line being read and the text kept are held.
class CacheLineReader
{
public:
    explicit CacheLineReader(int fd) : fd_(fd) {}
    ~CacheLineReader()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    CacheLineReader(const CacheLineReader&) = delete;
    CacheLineReader& operator=(const CacheLineReader&) = delete;

    // The next line (its CR LF or LF dropped): false at the end, on a read error, and for a
    // line longer than kMaxCacheLine, which is not read further.
    bool next(std::string_view& line)
    {
        for (;;)
        {
            const std::size_t end = buffer_.find('\n', start_);
            if (end != std::string::npos || (atEnd_ && start_ < buffer_.size()))
                return take(end == std::string::npos ? buffer_.size() : end, line);
            if (atEnd_ || buffer_.size() - start_ > kMaxCacheLine + 1)
            {
                tooLong_ = !atEnd_;
                return false;
            }
            fill();
        }
    }
    // Whether the file was read to its end without an error (a last line too long was not).
    bool complete() const { return atEnd_ && !failed_ && !tooLong_ && start_ >= buffer_.size(); }

private:
    bool take(std::size_t end, std::string_view& line)
    {
        line = std::string_view(buffer_).substr(start_, end - start_);
        start_ = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kMaxCacheLine)
        {
            tooLong_ = true;
            return false;
        }
        return true;
    }
    void fill()
    {
        buffer_.erase(0, start_);
        start_ = 0;
        const std::size_t used = buffer_.size();
        buffer_.resize(used + kCacheReadBlock);
        ssize_t n;
        while ((n = ::read(fd_, &buffer_[used], kCacheReadBlock)) < 0 && errno == EINTR)
        {
        }
        buffer_.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n <= 0)
        {
            atEnd_ = true;
            failed_ = n < 0;
        }
    }

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
    bool tooLong_ = false;
};

namespace {

unsigned headerNumber(std::string_view rest)
{
    if (rest.empty())
        return kMaxNumber;
    const std::optional<std::int64_t> value = parseDecimal(rest);
    if (!value || *value < 0 || *value > kMaxNumber)
        return kMaxNumber;
    return static_cast<unsigned>(*value);
}

std::uint32_t modificationTime(const struct stat& info)
{
    return static_cast<std::uint32_t>(info.st_mtim.tv_sec);
}

} // namespace

checksum_cache::checksum_cache(const GameFolder& folder, bool load, const std::atomic<bool>* running)
    : folder_(folder)
    , loaded_(load)
    , running_(running)
{
    if (load)
    {
        try
        {
            this->load();
        }
        catch (...)
        {
            // The cache then holds what it had read.
        }
    }
}

void checksum_cache::load()
{
    entries_.clear();
    lastFound_ = entries_.end();
    loadedText_.clear();
    const int fd = folder_.openRead(fileName);
    if (fd < 0)
        return;
    CacheLineReader reader(fd);
    if (!loadLines(reader))
    {
        // Too big to be a cache: as none at all.
        entries_.clear();
        number_ = kMaxNumber;
    }
    // Only a file read whole and kept whole can be left as it is by save.
    if (!reader.complete())
        loadedText_.clear();
}

bool checksum_cache::loadLines(CacheLineReader& reader)
{
    std::string_view line;
    if (!reader.next(line) || line.substr(0, kTag.size()) != kTag)
        return true;
    number_ = headerNumber(line.substr(kTag.size()));
    loadedText_.append(line).append("\r\n");
    // A pass of its own: each folder's listing serves all of its entries.
    GameFolder::StatusCursor pass;
    while (reader.next(line))
    {
        if (running_ && !*running_)
            return true;
        loadedText_.append(line).append("\r\n");
        if (loadedText_.size() > maxFileSize)
            return false;
        if (line.empty())
            continue;
        const std::size_t first = line.find('|');
        const std::size_t second = first == std::string_view::npos ? first : line.find('|', first + 1);
        if (second == std::string_view::npos || second - first - 1 != 32 || second + 1 >= line.size())
            return true;
        const std::optional<std::int64_t> modified = parseDecimal(line.substr(second + 1));
        if (!modified)
            return true;
        std::wstring path = utf8ToWide(std::string(line.substr(0, first)));
        if (!folder_.exists(path, pass))
            continue;
        // The file saves its entries in order: each goes in at the end without a search.
        entries_.emplace_hint(entries_.end(), std::move(path),
                              Entry{std::string(line.substr(first + 1, 32)), static_cast<std::uint32_t>(*modified)});
    }
    return true;
}

bool checksum_cache::lookup(const std::wstring& expected, std::wstring& checksum, const std::wstring& path,
                            const Credit& credit, double x, const std::atomic<bool>& running, bool& fromCache,
                            const struct stat* known)
{
    fromCache = false;
    struct stat info;
    const auto found = findEntry(path);
    bool present = false;
    if (found != entries_.end() && known)
    {
        info = *known;
        present = true;
    }
    else if (found != entries_.end())
        present = folder_.status(path, info, cursor_);
    if (present && modificationTime(info) == found->second.modified)
    {
        for (std::uint64_t left = static_cast<std::uint64_t>(info.st_size); left > 0;)
        {
            const std::uint64_t step = std::min(left, kCreditStep);
            if (credit)
                credit(static_cast<std::uint64_t>(step * x));
            left -= step;
        }
        checksum = utf8ToWide(found->second.md5);
        fromCache = true;
        return !equalNoCase(checksum, expected);
    }
    bool stopped = false;
    const HashProgress progress = [&](std::uint64_t bytes) {
        if (credit)
            credit(static_cast<std::uint64_t>(bytes * x));
    };
    const std::string md5 = file_md5(folder_, path, progress, running, &stopped);
    if (stopped)
        return true;
    // An entry without a checksum would end the next load: the file is only left out.
    if (md5.empty() || !folder_.status(path, info, cursor_))
        entries_.erase(path);
    else
        entries_[path] = Entry{md5, modificationTime(info)};
    lastFound_ = entries_.end();
    checksum = utf8ToWide(md5);
    return !equalNoCase(checksum, expected);
}

checksum_cache::Entries::iterator checksum_cache::findEntry(const std::wstring& path)
{
    if (lastFound_ != entries_.end())
    {
        const auto next = std::next(lastFound_);
        if (next != entries_.end() && equalNoCase(next->first, path))
            return lastFound_ = next;
    }
    return lastFound_ = entries_.find(path);
}

void checksum_cache::remember(const std::wstring& path, const std::string& md5, const struct stat& info)
{
    entries_[path] = Entry{md5, modificationTime(info)};
    lastFound_ = entries_.end();
}

void checksum_cache::forget(const std::wstring& path)
{
    entries_.erase(path);
    lastFound_ = entries_.end();
}

void checksum_cache::merge_into(checksum_cache& target) const
{
    for (const auto& entry : entries_)
        target.entries_.insert_or_assign(entry.first, entry.second);
    target.lastFound_ = target.entries_.end();
}

bool checksum_cache::save(unsigned number) const
{
    if (!loaded_ || !folder_.isOpen())
        return false;
    try
    {
        std::string text;
        text.reserve(loadedText_.size() + 64);
        text += kTag;
        text += std::to_string(std::min(number, kMaxNumber));
        text += "\r\n";
        for (const auto& entry : entries_)
        {
            text += wideToUtf8(entry.first);
            text += '|';
            text += entry.second.md5;
            text += '|';
            text += std::to_string(entry.second.modified);
            text += "\r\n";
        }
        // An up-to-date game rewrites the same text on every run: the disc is spared that.
        if (text == loadedText_ && folder_.isFile(fileName))
            return true;
        platform::ReplaceOptions options;
        if (::geteuid() == 0)
        {
            options.uid = folder_.owner();
            options.gid = folder_.group();
        }
        folder_.removeFile(fileName);
        return folder_.replaceFile(wideToUtf8(fileName), text, options) == 0;
    }
    catch (...)
    {
        return false;
    }
}

} // namespace updatemodule
