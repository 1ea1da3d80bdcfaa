// testsupport::TempFolder: a fresh folder under $TMPDIR (default /tmp), made with mkdtemp and
// then opened to mode 0755 (nginx workers run as another user and must read served files).
// Removed with everything in it when the object goes.
#pragma once

#include <string>

namespace testsupport {

class TempFolder
{
public:
    explicit TempFolder(const std::string& prefix = "zelvo-test");
    ~TempFolder();

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name (no check).
    std::string file(const std::string& name) const;
    // Writes bytes to file(name) (mode 0644), creating parent folders; returns the path.
    std::string write(const std::string& name, const std::string& bytes) const;
    // The whole content of file(name), or of an absolute path; "" when missing.
    std::string read(const std::string& nameOrPath) const;
    bool exists(const std::string& nameOrPath) const;
    // Makes a subfolder (and parents), mode 0755; returns its path.
    std::string folder(const std::string& name) const;

private:
    std::string resolve(const std::string& nameOrPath) const;

    std::string path_;
};

// count bytes of a fixed pseudo-random pattern (same seed, same bytes).
std::string patternBytes(std::size_t count, unsigned seed = 1);

// The whole content of a file; "" when missing.
std::string readFile(const std::string& path);

} // namespace testsupport
