/*
 * Checks the PC's identifier against a made-up probe tree, which supplies the disk and board
 * serials, while the processor values come from the real CPU. Tests that build a whole object
 * therefore check the processor's signature by its form or by comparing readings. Exact signature
 * texts are checked through the static signatureText, which takes register values as arguments.
 * The last test repeats the whole query on each permitted processor to show that the identifier
 * does not depend on where it runs.
 */
#include "service/sysinfo/HardwareInfo.h"

#include "platform/testing/TestRoot.h"
#include "service/sysinfo/testing/ProbeTree.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace {

TEST(HardwareInfoTest, TheIdentifierJoinsDiskProcessorVendorAndBoard)
{
    platform::test::TestRoot root;
    sysinfotest::ProbeTree tree(root.path() + "/pc");
    const service::HardwareInfo info(tree.root());
    EXPECT_EQ("DISK-0042", info.systemDiskSerial());
    EXPECT_EQ("BOARD-7", info.baseboardSerial());
    // Four signed decimals joined by "-", so a negative number after a separator shows as "--".
    EXPECT_TRUE(std::regex_match(info.processorSignature(), std::regex(R"(-?\d+--?\d+--?\d+--?\d+)")))
        << info.processorSignature();
    // The vendor text is three registers of four bytes each.
    EXPECT_EQ(12u, info.processorVendor().size());
    EXPECT_EQ("DISK-0042_" + info.processorSignature() + "_" + info.processorVendor() + "_BOARD-7", info.hardwareId());
}

TEST(HardwareInfoTest, MissingPartsLeaveTheirFieldsEmpty)
{
    platform::test::TestRoot root;
    sysinfotest::ProbeTree tree(root.path() + "/pc");
    // Mounts "/" from an overlay, whose device 0:51 is no disk, so there is no serial to find.
    // With the board's folder gone too, the identifier must begin and end with its separators.
    tree.write("proc/self/mountinfo", "40 1 0:51 / / rw - overlay overlay rw\n");
    tree.remove("sys/class/dmi");
    const std::string id = service::HardwareInfo(tree.root()).hardwareId();
    EXPECT_EQ('_', id.front());
    EXPECT_EQ('_', id.back());
}

TEST(HardwareInfoTest, AnUnreadableProbeReadsNoValueNotEvenTheProcessors)
{
    platform::test::TestRoot root;
    // The folder is never created, so the probe is unreadable. The processor could still be asked,
    // but the query returns before that.
    const service::HardwareInfo none(root.path() + "/missing");
    EXPECT_EQ("___", none.hardwareId());
    EXPECT_EQ("", none.processorSignature());
    EXPECT_EQ("", none.processorVendor());
}

TEST(HardwareInfoTest, RegistersWithTheTopBitSetPrintNegative)
{
    // 0xffffffff prints as -1 and 0x80000000 as -2147483648, each after its separator. 2147154431
    // below is still under 2^31 and stays positive.
    EXPECT_EQ("-1-0-2147483647--2147483648",
              service::HardwareInfo::signatureText(0xffffffffu, 0, 0x7fffffffu, 0x80000000u));
    EXPECT_EQ("198313-2048-2147154431-398199807",
              service::HardwareInfo::signatureText(198313, 2048, 2147154431u, 398199807));
}

struct LeafOneEbxCase
{
    const char* name;
    unsigned ebx;
    const char* text;
};

// Lets a failure message show the case's name instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const LeafOneEbxCase& c)
{
    return out << c.name;
}

class ProcessorSignatureTest : public ::testing::TestWithParam<LeafOneEbxCase>
{};

// The initial APIC id (EBX bits 31-24) names the core that asked; the brand index, the flush
// line size and the count of logical processors (bits 23-0) are the package's and stay.
TEST_P(ProcessorSignatureTest, LeavesOutTheCoreThatAskedAndKeepsThePackagesBytes)
{
    EXPECT_EQ(GetParam().text, service::HardwareInfo::signatureText(0xa0671, GetParam().ebx, 0xfffa3203u, 0x1f8bfbff));
}

// The first three differ in the top byte alone and share one text: 0x080800 is 526336. The last
// has other low bytes, 0x10ff07, and gives 1113863, so those bits do count.
INSTANTIATE_TEST_SUITE_P(
    Ebx, ProcessorSignatureTest,
    ::testing::Values(LeafOneEbxCase{"FirstCore", 0x00080800u, "657009-526336--380413-529267711"},
                      LeafOneEbxCase{"SeventhCore", 0x07080800u, "657009-526336--380413-529267711"},
                      LeafOneEbxCase{"HighestApicId", 0xff080800u, "657009-526336--380413-529267711"},
                      LeafOneEbxCase{"OtherPackageBytes", 0x2a10ff07u, "657009-1113863--380413-529267711"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Gives the processors the calling thread may run on, or an empty list when the system call fails,
// which the test below treats as a failure.
std::vector<int> allowedProcessors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> processors;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            processors.push_back(cpu);
    return processors;
}

// Read from a thread bound to each processor the process may use, over and over: "this
// computer" is one identity wherever and whenever it is asked (its reading thread inherits the
// binding).
TEST(HardwareInfoTest, EveryProcessorGivesTheSameIdentityAtEveryMoment)
{
    platform::test::TestRoot root;
    sysinfotest::ProbeTree tree(root.path() + "/pc");
    const std::string expected = service::HardwareInfo(tree.root()).hardwareId();
    const std::vector<int> processors = allowedProcessors();
    ASSERT_FALSE(processors.empty());
    // Sized before the threads start, one set for each, so every thread writes its own element and
    // needs no lock.
    std::vector<std::set<std::string>> seen(processors.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < processors.size(); ++i)
    {
        readers.emplace_back([&, i] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(processors[i], &one);
            // A thread that cannot be bound leaves its set empty, which fails the comparison below
            // instead of passing unnoticed.
            if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0)
                return;
            for (int reading = 0; reading < 1000; ++reading)
                seen[i].insert(service::HardwareInfo(tree.root()).hardwareId());
        });
    }
    for (auto& reader : readers)
        reader.join();
    // Read after the joins. Each set must hold the expected identifier and nothing else, so a
    // single differing reading among the 1000 fails.
    for (std::size_t i = 0; i < processors.size(); ++i)
        EXPECT_EQ(std::set<std::string>{expected}, seen[i]) << "processor " << processors[i];
}

} // namespace
