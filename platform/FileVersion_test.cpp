/*
 * Checks getFileVersion through real files: byte images are built in memory, written below a test
 * root and read back by path. PE images come from buildPe, steered by a PeFixture whose defaults
 * describe a good file, so each parameterised case states just its deviation. ELF is covered by
 * the running test program itself and by a header with a false section table. The fixture's
 * versionOf returns the numbers as text and hands the code back through its second parameter, so a
 * test can check both the result and that a failure leaves the array alone.
 */
#include "platform/FileVersion.h"

#include "platform/LastError.h"
#include "platform/ModulePath.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using platform::test::TestRoot;

// Little-endian byte building for the fixtures.
class ByteWriter
{
public:
    explicit ByteWriter(std::size_t size = 0) : bytes(size, '\0') {}
    void u16(std::size_t offset, std::uint16_t value) { put(offset, value, 2); }
    void u32(std::size_t offset, std::uint32_t value) { put(offset, value, 4); }
    void text(std::size_t offset, const std::string& value)
    {
        grow(offset + value.size());
        bytes.replace(offset, value.size(), value);
    }
    // Writes the low byte first and extends the buffer as needed, so fields can be set in any
    // order.
    void put(std::size_t offset, std::uint64_t value, int size)
    {
        grow(offset + static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i)
            bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    // Never shrinks: bytes already written stay, and gaps are filled with zeros.
    void grow(std::size_t size)
    {
        if (bytes.size() < size)
            bytes.resize(size, '\0');
    }
    std::string bytes;
};

struct PeFixture
{
    // The defaults make a valid 32-bit image with version 1.2.3.4.
    bool pe32Plus = false;
    bool withResources = true;
    std::uint32_t resourceType = 16; // RT_VERSION
    std::uint32_t signature = 0xFEEF04BDu;
    std::uint32_t fileVersionMs = 0x00010002;
    std::uint32_t fileVersionLs = 0x00030004;
    std::size_t truncateTo = 0; // 0: whole image
};

// A minimal PE image: DOS header, PE header, one ".rsrc" section holding a three-level
// resource tree that leads to a VS_VERSIONINFO block.
std::string buildPe(const PeFixture& fixture)
{
    const std::size_t peOffset = 0x40;
    // The fixed part of 96 or 112 bytes plus 16 directories of 8 bytes each: 96 + 128 = 224 and
    // 112 + 128 = 240.
    const std::size_t optionalSize = fixture.pe32Plus ? 240 : 224;
    const std::size_t sectionTable = peOffset + 24 + optionalSize;
    const std::uint32_t sectionRva = 0x1000;
    // Leaves room for the headers: in the larger format the section table starts at 64 + 24 + 240
    // = 328 and its one entry ends at 368, below 512.
    const std::size_t sectionFileOffset = 0x200;

    // Offsets here count from the section start. Each directory is a 16-byte header and one 8-byte
    // entry, so the three levels lie at 0, 0x18 and 0x30, the data entry at 0x48 and the version
    // block at 0x58.
    ByteWriter resource;
    resource.u16(14, 1); // root: one id entry
    resource.u32(16, fixture.resourceType);
    // The high bit marks a subdirectory; the language entry below leaves it clear because it leads
    // to data.
    resource.u32(20, 0x80000000u | 0x18);
    resource.u16(0x18 + 14, 1); // names
    resource.u32(0x18 + 16, 1);
    resource.u32(0x18 + 20, 0x80000000u | 0x30);
    resource.u16(0x30 + 14, 1); // languages
    resource.u32(0x30 + 16, 0x409);
    resource.u32(0x30 + 20, 0x48);
    const std::size_t info = 0x58;
    const std::string key = "VS_VERSION_INFO";
    std::size_t offset = info + 6;
    for (char c : key)
    {
        resource.u16(offset, static_cast<std::uint16_t>(c));
        offset += 2;
    }
    resource.u16(offset, 0);
    const std::size_t fixed = info + 40; // 6 + 32 bytes of key, padded to 32 bits
    resource.u32(fixed, fixture.signature);
    resource.u32(fixed + 4, 0x00010000);
    resource.u32(fixed + 8, fixture.fileVersionMs);
    resource.u32(fixed + 12, fixture.fileVersionLs);
    resource.u32(fixed + 16, 0x00090009); // product version: must not be read instead
    resource.u32(fixed + 20, 0x00090009);
    // Measured from the start of the block: 40 + 52 = 92 bytes.
    const std::size_t infoLength = fixed + 52 - info;
    resource.u16(info, static_cast<std::uint16_t>(infoLength));
    resource.u16(info + 2, 52);
    // An image address, unlike the tree's section offsets: 0x1000 + 0x58 = 0x1058.
    resource.u32(0x48, sectionRva + static_cast<std::uint32_t>(info)); // data entry
    resource.u32(0x48 + 4, static_cast<std::uint32_t>(infoLength));
    resource.grow(0x200);

    ByteWriter image;
    image.text(0, "MZ");
    image.u32(0x3C, peOffset);
    image.text(peOffset, std::string("PE\0\0", 4));
    image.u16(peOffset + 4, fixture.pe32Plus ? 0x8664 : 0x14c);
    image.u16(peOffset + 6, 1);
    image.u16(peOffset + 20, static_cast<std::uint16_t>(optionalSize));
    const std::size_t optional = peOffset + 24;
    image.u16(optional, fixture.pe32Plus ? 0x20b : 0x10b);
    const std::size_t directories = optional + (fixture.pe32Plus ? 112 : 96);
    // The directory count sits directly before the table, where the reader looks at 92 or 108. It
    // has to be at least 3 for the resource entry to be considered.
    image.u32(directories - 4, 16);
    if (fixture.withResources)
    {
        // When this is skipped the entry stays zero, which the reader takes as an image without
        // resources.
        image.u32(directories + 16, sectionRva);
        image.u32(directories + 20, static_cast<std::uint32_t>(resource.bytes.size()));
    }
    image.text(sectionTable, ".rsrc");
    image.u32(sectionTable + 8, static_cast<std::uint32_t>(resource.bytes.size()));
    image.u32(sectionTable + 12, sectionRva);
    image.u32(sectionTable + 16, static_cast<std::uint32_t>(resource.bytes.size()));
    image.u32(sectionTable + 20, static_cast<std::uint32_t>(sectionFileOffset));
    image.text(sectionFileOffset, resource.bytes);
    // Cutting comes last, so the headers still promise the full section.
    if (fixture.truncateTo)
        image.bytes.resize(fixture.truncateTo);
    return image.bytes;
}

class FileVersionTest : public ::testing::Test
{
protected:
    std::string write(const std::string& name, const std::string& bytes)
    {
        const std::string path = root.path() + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string versionOf(const std::string& path, std::uint32_t& result)
    {
        // The filler prints as 43690 in each place, so a failed call that touched the array would
        // show in the text.
        std::uint16_t version[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
        result = platform::getFileVersion(path, version);
        std::ostringstream text;
        text << version[0] << "." << version[1] << "." << version[2] << "." << version[3];
        return text.str();
    }

    TestRoot root;
};

TEST_F(FileVersionTest, ReadsTheVersionNoteOfOurOwnProgram)
{
    // Starts at 1 so that the 0 expected below must come from the call.
    std::uint32_t result = 1;
    EXPECT_EQ(ZELVO_TEST_VERSION, versionOf(platform::getModuleHostPath(), result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(ZELVO_TEST_VERSION, versionOf(platform::getModuleFileName(), result)); // Windows form
}

struct PeCase
{
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    PeFixture fixture;
    std::uint32_t result;
    const char* version;
};

class PeVersionTest : public FileVersionTest, public ::testing::WithParamInterface<PeCase>
{};

TEST_P(PeVersionTest, ReadsTheFixedFileInformation)
{
    std::uint32_t result = 0;
    const std::string version = versionOf(write("game.exe", buildPe(GetParam().fixture)), result);
    EXPECT_EQ(GetParam().result, result);
    EXPECT_EQ(GetParam().version, version);
    // The last error is compared only after a failure, because a successful lookup does not set
    // it.
    if (result != 0)
    {
        EXPECT_EQ(result, platform::getLastError());
    }
}

// Takes a plain function pointer, to which a lambda without captures converts, so a case can name
// its changes in place.
PeFixture pe(void (*change)(PeFixture&))
{
    PeFixture fixture;
    change(fixture);
    return fixture;
}

// Truncated keeps 0x20 bytes of the section: the root directory can be read, but the next header
// at 0x18 runs past the end. HeadersOnly cuts at 0x50, inside the 24 bytes read from 0x40. Both
// must end as "no version" rather than as a read error.
INSTANTIATE_TEST_SUITE_P(
    Images, PeVersionTest,
    ::testing::Values(
        PeCase{"Pe32", PeFixture{}, 0, "1.2.3.4"},
        PeCase{"Pe32Plus", pe([](PeFixture& f) {
                   f.pe32Plus = true;
                   f.fileVersionMs = 0x000A0000;
                   // 0x4A61 is 19041, so this word gives the last two numbers, 19041 and 1.
                   f.fileVersionLs = 0x4A610001;
               }),
               0, "10.0.19041.1"},
        PeCase{"NoResources", pe([](PeFixture& f) { f.withResources = false; }), 1813, "43690.43690.43690.43690"},
        PeCase{"NoVersionResource", pe([](PeFixture& f) { f.resourceType = 3; }), 1813, "43690.43690.43690.43690"},
        PeCase{"BadSignature", pe([](PeFixture& f) { f.signature = 0xFEEF04BC; }), 1813, "43690.43690.43690.43690"},
        PeCase{"Truncated", pe([](PeFixture& f) { f.truncateTo = 0x220; }), 1813, "43690.43690.43690.43690"},
        PeCase{"HeadersOnly", pe([](PeFixture& f) { f.truncateTo = 0x50; }), 1813, "43690.43690.43690.43690"}),
    [](const ::testing::TestParamInfo<PeCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(FileVersionTest, FilesWithoutVersionInformationReportIt)
{
    std::uint32_t result = 0;
    // The text is longer than the 16 bytes read first, so it is turned down for its leading bytes;
    // the empty file below already fails that read.
    versionOf(write("notes.txt", "just text, long enough to hold a header"), result);
    EXPECT_EQ(platform::ERROR_RESOURCE_TYPE_NOT_FOUND, result);
    versionOf(write("empty", ""), result);
    EXPECT_EQ(platform::ERROR_RESOURCE_TYPE_NOT_FOUND, result);
    // An ELF header that promises sections beyond the end of the file.
    ByteWriter elf(64);
    elf.text(0, "\x7f"
                "ELF");
    // Marks the header as 64-bit and little-endian, which gets it past the first check and into
    // the section walk.
    elf.bytes[4] = 2;
    elf.bytes[5] = 1;
    // The table is placed at 1 MiB in a 64-byte file, so reading its first entry fails.
    elf.put(0x28, 0x100000, 8);
    elf.u16(0x3A, 64);
    elf.u16(0x3C, 3);
    versionOf(write("broken.so", elf.bytes), result);
    EXPECT_EQ(platform::ERROR_RESOURCE_TYPE_NOT_FOUND, result);
}

TEST_F(FileVersionTest, AMissingFileGivesItsSystemError)
{
    std::uint32_t result = 0;
    EXPECT_EQ("43690.43690.43690.43690", versionOf(root.path() + "/missing.exe", result));
    EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, result);
    // A Windows path is translated before opening and must report a missing file in the same way.
    versionOf("C:\\Games\\missing.exe", result);
    EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, result);
}

} // namespace
