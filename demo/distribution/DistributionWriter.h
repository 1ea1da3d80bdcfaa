// demo::DistributionWriter: writes a distribution the updater program installs from into a
// plain folder: version-info.txt, LZMA-alone control files (control.txt.7z, delete.txt.7z),
// items stored as they are or LZMA-compressed, in files of their own or in packs, an optional
// commands script and adapter, and deltas made with "/usr/bin/xdelta3 -e".
// Shared by the demo generator and the tests' distribution builder. Every file written is
// mode 0644 and every folder 0755 whatever the umask, so nginx workers (another user) can
// serve them. A failure to write or to make a delta throws std::runtime_error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace demo {

struct DistributionItem
{
    std::string path; // as the control file writes it ("data\\a.bin")
    std::string content;
    bool compressed = false;
    std::string pack; // "" : a file of its own
    int stage = 1;
};

struct DeltaSpec
{
    std::string fromVersion;
    std::map<std::string, std::string> oldContents; // path -> content of fromVersion
};

struct Distribution
{
    std::string version;
    std::vector<DistributionItem> items;
    std::string type = "full";
    std::string env = "live";
    std::vector<std::string> deleted; // lines of delete.txt after "2|"
    std::string commands;             // cmds.bat; none when empty
    std::string adapter;              // adapter.exe; none when empty
    std::vector<DeltaSpec> deltas;
    std::string files = "."; // the "files" value of the entry
};

// SHA-1 of the bytes, 40 lower-case hex digits.
std::string sha1Of(const std::string& bytes);
// The bytes as one LZMA-alone stream with their size in the header.
std::string lzma(const std::string& bytes);

class DistributionWriter
{
public:
    // folder: host path of the distribution's root; made when missing.
    explicit DistributionWriter(std::string folder);

    // Writes "<folder>/version-info.txt" and everything it names. Items without a pack get
    // containers "items/<n>", numbered on across the writer's writes.
    void write(const Distribution& distribution);

    // Writes bytes to "<folder>/<relative>" (mode 0644), making its folders; returns the path.
    std::string writeFile(const std::string& relative, const std::string& bytes) const;

    const std::string& folder() const { return folder_; }

private:
    std::string publish(const std::string& name, const std::string& bytes) const;
    std::string writeDelta(const DeltaSpec& delta, const std::vector<DistributionItem>& items);
    std::string makeDelta(const std::string& deltaFolder, const std::string& container, const std::string& base,
                          const std::string& target) const;

    std::string folder_;
    int counter_ = 0;
};

} // namespace demo
