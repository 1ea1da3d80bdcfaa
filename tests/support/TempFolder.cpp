/*
 * Gives a test its own folder, removed with the object, and helpers that create, read and check
 * files in it. Names pass through resolve(), except in file() and folder(), which put them below
 * the folder. Permissions are set explicitly so that a server running as another user can read
 * what is written here.
 */
#include "tests/support/TempFolder.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <sys/stat.h>

namespace testsupport {

TempFolder::TempFolder(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp() replaces the X's in place, so the
    // string must be writable and afterwards holds the real path. It creates the folder for its
    // owner only, hence the chmod.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    ::chmod(pattern.c_str(), 0755);
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    // An exception leaving a destructor would end the test program, so a failed removal is
    // ignored.
    try
    {
        Poco::File(path_).remove(true);
    }
    catch (...)
    {
    }
}

std::string TempFolder::file(const std::string& name) const
{
    return path_ + "/" + name;
}

std::string TempFolder::resolve(const std::string& nameOrPath) const
{
    return !nameOrPath.empty() && nameOrPath[0] == '/' ? nameOrPath : file(nameOrPath);
}

std::string TempFolder::folder(const std::string& name) const
{
    const std::string target = file(name);
    Poco::File(target).createDirectories();
    // Opens each level from the target upwards, since the umask may have narrowed them. For "a/b"
    // that is b, a and the temporary folder itself; the next parent is shorter than path_ and ends
    // the loop.
    for (Poco::Path path(target); path.toString().size() > path_.size(); path = path.parent())
        ::chmod(path.toString().c_str(), 0755);
    return target;
}

std::string TempFolder::write(const std::string& name, const std::string& bytes) const
{
    const std::string target = resolve(name);
    const std::string parent = Poco::Path(target).parent().toString();
    // Poco's parent path ends in '/', so a file directly in the folder has a parent of
    // path_.size() + 1 characters and needs no subfolder. For "a/b.txt" the remainder is "a/".
    if (parent.size() > path_.size() + 1)
        folder(parent.substr(path_.size() + 1));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + target);
    out.close();
    ::chmod(target.c_str(), 0644);
    return target;
}

std::string TempFolder::read(const std::string& nameOrPath) const
{
    return readFile(resolve(nameOrPath));
}

bool TempFolder::exists(const std::string& nameOrPath) const
{
    struct stat status
    {};
    return ::stat(resolve(nameOrPath).c_str(), &status) == 0;
}

// The C++ standard fixes the output of mt19937, so the same count and seed give the same bytes on
// each run; the low 8 bits of each number become one byte.
std::string patternBytes(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; NginxServer
// relies on this when polling for its pid file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace testsupport
