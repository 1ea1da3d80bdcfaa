// Writes test distributions into a served folder: version-info.txt, LZMA-alone control files,
// items stored as they are or LZMA-compressed, in files of their own or in packs, a deleted
// list, a commands script, an adapter, an environment distribution and deltas made with
// "xdelta3 -e".
#pragma once

#include "tests/support/TestSupport.h"
#include "updater/distribution/SevenZip.h"
#include "updater/distribution/StreamCopy.h"

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace distributiontest {

inline std::string sha1Of(const std::string& bytes)
{
    std::string sha1;
    Patcher::sha1OfText(bytes, sha1);
    return sha1;
}

inline std::string lzma(const std::string& bytes)
{
    Patcher::SevenZip coder;
    coder.setUnpackedSize(static_cast<std::int64_t>(bytes.size()));
    std::istringstream in(bytes);
    std::ostringstream out;
    coder.compress(in, out);
    return out.str();
}

struct Item
{
    std::string path;    // as the control file writes it ("data\\a.bin")
    std::string content;
    bool compressed = false;
    std::string pack;    // "" : a file of its own
    int stage = 1;
};

struct DeltaSpec
{
    std::string fromVersion;
    std::map<std::string, std::string> oldContents; // path -> content of fromVersion
};

class DistributionBuilder
{
public:
    DistributionBuilder(const testsupport::TempFolder& served, const std::string& folder)
        : served_(served), folder_(folder)
    {
    }

    // Writes "<folder>/version-info.txt" and everything it names; returns nothing.
    void write(const std::string& version, const std::vector<Item>& items, const std::string& type = "full",
               const std::string& env = "live", const std::vector<std::string>& deleted = {},
               const std::string& commands = std::string(), const std::string& adapter = std::string(),
               const std::vector<DeltaSpec>& deltas = {}, const std::string& files = ".") const
    {
        std::map<std::string, std::string> packs;
        std::string control;
        for (const Item& item : items)
        {
            const std::string stored = item.compressed ? lzma(item.content) : item.content;
            std::string container = item.pack.empty() ? "items/" + std::to_string(counter_++) : item.pack;
            std::int64_t offset = 0;
            if (item.pack.empty())
                served_.write(folder_ + "/" + container, stored);
            else
            {
                offset = static_cast<std::int64_t>(packs[container].size());
                packs[container] += stored;
            }
            control += std::to_string(item.compressed ? 1 : 0) + "|" + item.path + "|" + sha1Of(item.content) + "||" +
                       container + "|" + std::to_string(offset) + "|" + std::to_string(stored.size()) + "|" +
                       std::to_string(item.content.size()) + "|" + std::to_string(item.stage) + "\r\n";
        }
        for (const auto& pack : packs)
            served_.write(folder_ + "/" + pack.first, pack.second);
        std::string deletedText;
        for (const std::string& path : deleted)
            deletedText += "2|" + path + "|\r\n";

        std::string info = "distribution {1}\r\nversion=" + version + "\r\ntype=" + type + "\r\nenv=" + env +
                           "\r\nfiles=" + files + "\r\ncontrol-hash=" + publish("control.txt", control) +
                           "\r\ndeleted-control-hash=" + publish("delete.txt", deletedText) + "\r\n";
        if (!commands.empty())
            info += "command-hash=" + publish("cmds.bat", commands) + "\r\n";
        if (!adapter.empty())
            info += "adapter-hash=" + publish("adapter.exe", adapter) + "\r\n";
        info += "compressed-size=0\r\nsize=0\r\n\r\n";
        info += "delta {" + std::to_string(deltas.size()) + "}\r\n";
        for (const DeltaSpec& delta : deltas)
            info += writeDelta(delta, items);
        served_.write(folder_ + "/version-info.txt", info);
    }

private:
    std::string publish(const std::string& name, const std::string& bytes) const
    {
        served_.write(folder_ + "/" + name + ".7z", lzma(bytes));
        return sha1Of(bytes);
    }

    std::string writeDelta(const DeltaSpec& delta, const std::vector<Item>& items) const
    {
        const std::string deltaFolder = "delta-" + delta.fromVersion;
        std::string control;
        for (const Item& item : items)
        {
            const auto old = delta.oldContents.find(item.path);
            if (old == delta.oldContents.end() || old->second == item.content)
                continue;
            const std::string base = served_.write("work/base", old->second);
            const std::string target = served_.write("work/target", item.content);
            const std::string container = std::to_string(counter_++) + ".vcdiff";
            served_.folder(folder_ + "/" + deltaFolder);
            const testsupport::ProgramResult made = testsupport::runProgram(
                {"/usr/bin/xdelta3", "-e", "-f", "-s", base, target, served_.file(folder_ + "/" + deltaFolder + "/" + container)},
                served_.folder("work"));
            if (made.status != 0)
                throw std::runtime_error("xdelta3 -e failed: " + made.errors);
            const std::string bytes = served_.read(folder_ + "/" + deltaFolder + "/" + container);
            control += "0|" + item.path + "|" + sha1Of(bytes) + "|" + sha1Of(old->second) + "|" + container +
                       "|0|" + std::to_string(bytes.size()) + "|" + std::to_string(bytes.size()) + "\r\n";
        }
        const std::string hash = sha1Of(control);
        served_.write(folder_ + "/" + deltaFolder + "/control.txt.7z", lzma(control));
        return "version=" + delta.fromVersion + "\r\nfiles=" + deltaFolder + "\r\ncontrol-hash=" + hash +
               "\r\ncompressed-size=0\r\n\r\n";
    }

    const testsupport::TempFolder& served_;
    std::string folder_;
    mutable int counter_ = 0;
};

} // namespace distributiontest
