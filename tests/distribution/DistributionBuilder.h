// Writes test distributions into a served folder: version-info.txt, LZMA-alone control files,
// items stored as they are or LZMA-compressed, in files of their own or in packs, a deleted
// list, a commands script, an adapter, an environment distribution and deltas made with
// "xdelta3 -e". The writing itself is demo::DistributionWriter's, which the demo generator
// shares.
#pragma once

#include "demo/distribution/DistributionWriter.h"
#include "tests/support/TestSupport.h"

#include <string>
#include <vector>

namespace distributiontest {

using Item = demo::DistributionItem;
using DeltaSpec = demo::DeltaSpec;
using demo::lzma;
using demo::sha1Of;

class DistributionBuilder
{
public:
    DistributionBuilder(const testsupport::TempFolder& served, const std::string& folder) : writer_(served.file(folder))
    {
    }

    // Writes "<folder>/version-info.txt" and everything it names.
    void write(const std::string& version, const std::vector<Item>& items, const std::string& type = "full",
               const std::string& env = "live", const std::vector<std::string>& deleted = {},
               const std::string& commands = std::string(), const std::string& adapter = std::string(),
               const std::vector<DeltaSpec>& deltas = {}, const std::string& files = ".")
    {
        demo::Distribution distribution;
        distribution.version = version;
        distribution.items = items;
        distribution.type = type;
        distribution.env = env;
        distribution.deleted = deleted;
        distribution.commands = commands;
        distribution.adapter = adapter;
        distribution.deltas = deltas;
        distribution.files = files;
        writer_.write(distribution);
    }

private:
    demo::DistributionWriter writer_;
};

} // namespace distributiontest
