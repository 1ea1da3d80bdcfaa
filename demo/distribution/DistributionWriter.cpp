/*
 * Lays a distribution out on disk. Each item's bytes go to a numbered file or onto the end of a
 * pack held in memory, while a control line records where they lie and what they hash to. The
 * packs follow, then the compressed control files, whose hashes are gathered into version-info.txt
 * together with a block for each delta; that file comes last because it depends on all the others.
 * Item files and deltas draw their numbers from one shared counter, and every file and folder made
 * here gets a fixed mode whatever the umask.
 */
#include "demo/distribution/DistributionWriter.h"

#include "updater/distribution/SevenZip.h"
#include "updater/distribution/StreamCopy.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace demo {

namespace {

// Makes the folder and its missing parents, each opened to 0755 (umask aside).
void makeFolders(const Poco::Path& folder)
{
    // As a directory path the last name counts as a folder too, so the walk below starts with the
    // folder itself and not with its parent.
    Poco::Path current = Poco::Path(folder).absolute();
    current.makeDirectory();
    std::vector<std::string> missing;
    Poco::Path probe(current);
    // Must run before createDirectories, after which nothing would be missing. With /tmp/x present
    // and /tmp/x/out/dist wanted, it notes dist, then out, and stops at x; folders that already
    // existed keep their mode.
    while (probe.depth() > 0 && !Poco::File(probe).exists())
    {
        missing.push_back(probe.toString());
        probe.popDirectory();
    }
    Poco::File(current).createDirectories();
    for (const std::string& made : missing)
        ::chmod(made.c_str(), 0755);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Inserting an empty file's buffer sets failbit on this stream, but str() still gives the
    // empty string, so an empty file is no error.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace

std::string sha1Of(const std::string& bytes)
{
    std::string sha1;
    Patcher::sha1OfText(bytes, sha1);
    return sha1;
}

std::string lzma(const std::string& bytes)
{
    Patcher::SevenZip coder;
    coder.setUnpackedSize(static_cast<std::int64_t>(bytes.size()));
    std::istringstream in(bytes);
    std::ostringstream out;
    coder.compress(in, out);
    return out.str();
}

DistributionWriter::DistributionWriter(std::string folder) : folder_(std::move(folder))
{
    makeFolders(Poco::Path(folder_));
}

// The relative path may contain folders, which are made as needed. An existing file is replaced
// whole, so content built up in pieces must be joined before the call.
std::string DistributionWriter::writeFile(const std::string& relative, const std::string& bytes) const
{
    const std::string path = folder_ + "/" + relative;
    makeFolders(Poco::Path(path).parent());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Small writes may sit in the buffer until now, so a full disk shows here; the destructor
        // would close the file without reporting it.
        if (!out.flush())
            throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), 0644);
    return path;
}

void DistributionWriter::write(const Distribution& distribution)
{
    // Packs are collected in memory because writeFile replaces a file and cannot append to it.
    std::map<std::string, std::string> packs;
    std::string control;
    std::int64_t storedTotal = 0;
    std::int64_t contentTotal = 0;
    for (const DistributionItem& item : distribution.items)
    {
        const std::string stored = item.compressed ? lzma(item.content) : item.content;
        const std::string container = item.pack.empty() ? "items/" + std::to_string(counter_++) : item.pack;
        std::int64_t offset = 0;
        if (item.pack.empty())
            writeFile(container, stored);
        else
        {
            // Taken before the bytes are appended: if the pack already holds 100 bytes, this item
            // starts at 100.
            offset = static_cast<std::int64_t>(packs[container].size());
            packs[container] += stored;
        }
        storedTotal += static_cast<std::int64_t>(stored.size());
        contentTotal += static_cast<std::int64_t>(item.content.size());
        // The hash is that of the unpacked content, even for a compressed item. An item of 4096
        // bytes stored in 300 at offset 100 of a stage 1 pack ends its line with
        // "|100|300|4096|1".
        control += std::to_string(item.compressed ? 1 : 0) + "|" + item.path + "|" + sha1Of(item.content) + "||"
                   + container + "|" + std::to_string(offset) + "|" + std::to_string(stored.size()) + "|"
                   + std::to_string(item.content.size()) + "|" + std::to_string(item.stage) + "\r\n";
    }
    for (const auto& pack : packs)
        writeFile(pack.first, pack.second);
    // Published even when nothing is deleted, so the deleted-control-hash line is present in every
    // version-info.txt.
    std::string deletedText;
    for (const std::string& path : distribution.deleted)
        deletedText += "2|" + path + "|\r\n";

    // The publish calls write their files while this text is put together; they may run in either
    // order, since neither needs the other.
    std::string info = "distribution {1}\r\nversion=" + distribution.version + "\r\ntype=" + distribution.type
                       + "\r\nenv=" + distribution.env + "\r\nfiles=" + distribution.files
                       + "\r\ncontrol-hash=" + publish("control.txt", control)
                       + "\r\ndeleted-control-hash=" + publish("delete.txt", deletedText) + "\r\n";
    if (!distribution.commands.empty())
        info += "command-hash=" + publish("cmds.bat", distribution.commands) + "\r\n";
    if (!distribution.adapter.empty())
        info += "adapter-hash=" + publish("adapter.exe", distribution.adapter) + "\r\n";
    // The totals cover the items only, not control files or deltas. Plain items count with their
    // full size in both. The empty line ends this block.
    info += "compressed-size=" + std::to_string(storedTotal) + "\r\nsize=" + std::to_string(contentTotal) + "\r\n\r\n";
    info += "delta {" + std::to_string(distribution.deltas.size()) + "}\r\n";
    // Runs after the items have taken their numbers from the counter, so the deltas' numbers
    // follow on.
    for (const DeltaSpec& delta : distribution.deltas)
        info += writeDelta(delta, distribution.items);
    writeFile("version-info.txt", info);
}

// Stores the text compressed but returns the hash of the uncompressed text, so a reader has to
// unpack the file before comparing.
std::string DistributionWriter::publish(const std::string& name, const std::string& bytes) const
{
    writeFile(name + ".7z", lzma(bytes));
    return sha1Of(bytes);
}

std::string DistributionWriter::writeDelta(const DeltaSpec& delta, const std::vector<DistributionItem>& items)
{
    const std::string deltaFolder = "delta-" + delta.fromVersion;
    std::string control;
    for (const DistributionItem& item : items)
    {
        const auto old = delta.oldContents.find(item.path);
        // Files without an old content, or with an unchanged one, get neither a delta nor a
        // control line. The old contents must be keyed by exactly the item's path, backslashes
        // included.
        if (old == delta.oldContents.end() || old->second == item.content)
            continue;
        const std::string container = std::to_string(counter_++) + ".vcdiff";
        const std::string bytes = makeDelta(deltaFolder, container, old->second, item.content);
        // The first hash is that of the delta and the second that of the old content it applies
        // to. The delta is stored as it is, so its size stands in both size fields.
        control += "0|" + item.path + "|" + sha1Of(bytes) + "|" + sha1Of(old->second) + "|" + container + "|0|"
                   + std::to_string(bytes.size()) + "|" + std::to_string(bytes.size()) + "\r\n";
    }
    writeFile(deltaFolder + "/control.txt.7z", lzma(control));
    return "version=" + delta.fromVersion + "\r\nfiles=" + deltaFolder + "\r\ncontrol-hash=" + sha1Of(control)
           + "\r\ncompressed-size=0\r\n\r\n";
}

// Encodes target against base with xdelta3 (argv, no shell); the work files go again.
std::string DistributionWriter::makeDelta(const std::string& deltaFolder, const std::string& container,
                                          const std::string& base, const std::string& target) const
{
    // xdelta3 works on files, so both contents are written out first; this also makes the folder
    // that the delta goes into.
    const std::string basePath = writeFile(deltaFolder + "/" + container + ".base", base);
    const std::string targetPath = writeFile(deltaFolder + "/" + container + ".target", target);
    const std::string deltaPath = folder_ + "/" + deltaFolder + "/" + container;
    Poco::Pipe errors;
    // -e encodes, -s names the base, and -f lets a delta left by an earlier run be overwritten.
    Poco::ProcessHandle xdelta = Poco::Process::launch(
        "/usr/bin/xdelta3", {"-e", "-f", "-s", basePath, targetPath, deltaPath}, nullptr, nullptr, &errors);
    Poco::PipeInputStream errorStream(errors);
    std::string errorText;
    // Read to the end before waiting: a child that fills the pipe would block, and wait would then
    // never return.
    Poco::StreamCopier::copyToString(errorStream, errorText);
    const int status = xdelta.wait();
    // Removed before the status is looked at, so that a failed run leaves no work files either.
    Poco::File(basePath).remove();
    Poco::File(targetPath).remove();
    if (status != 0)
        throw std::runtime_error("xdelta3 -e failed: " + errorText);
    ::chmod(deltaPath.c_str(), 0644);
    return readFile(deltaPath);
}

} // namespace demo
