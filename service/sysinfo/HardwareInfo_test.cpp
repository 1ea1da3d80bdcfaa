#include "service/sysinfo/HardwareInfo.h"

#include "platform/testing/TestRoot.h"
#include "service/sysinfo/testing/ProbeTree.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(HardwareInfoTest, TheIdentifierJoinsDiskProcessorVendorAndBoard)
{
    platform::test::TestRoot root;
    sysinfotest::ProbeTree tree(root.path() + "/pc");
    const service::HardwareInfo info(tree.root());
    EXPECT_EQ("DISK-0042", info.systemDiskSerial());
    EXPECT_EQ("BOARD-7", info.baseboardSerial());
    EXPECT_TRUE(std::regex_match(info.processorSignature(), std::regex(R"(-?\d+--?\d+--?\d+--?\d+)")))
        << info.processorSignature();
    EXPECT_EQ(12u, info.processorVendor().size());
    EXPECT_EQ("DISK-0042_" + info.processorSignature() + "_" + info.processorVendor() + "_BOARD-7", info.hardwareId());
}

TEST(HardwareInfoTest, MissingPartsLeaveTheirFieldsEmpty)
{
    platform::test::TestRoot root;
    sysinfotest::ProbeTree tree(root.path() + "/pc");
    tree.write("proc/self/mountinfo", "40 1 0:51 / / rw - overlay overlay rw\n");
    tree.remove("sys/class/dmi");
    const std::string id = service::HardwareInfo(tree.root()).hardwareId();
    EXPECT_EQ('_', id.front());
    EXPECT_EQ('_', id.back());
}

TEST(HardwareInfoTest, AnUnreadableProbeReadsNoValueNotEvenTheProcessors)
{
    platform::test::TestRoot root;
    const service::HardwareInfo none(root.path() + "/missing");
    EXPECT_EQ("___", none.hardwareId());
    EXPECT_EQ("", none.processorSignature());
    EXPECT_EQ("", none.processorVendor());
}

TEST(HardwareInfoTest, RegistersWithTheTopBitSetPrintNegative)
{
    EXPECT_EQ("-1-0-2147483647--2147483648",
              service::HardwareInfo::signatureText(0xffffffffu, 0, 0x7fffffffu, 0x80000000u));
    EXPECT_EQ("198313-2048-2147154431-398199807",
              service::HardwareInfo::signatureText(198313, 2048, 2147154431u, 398199807));
}

} // namespace
