/*
 * Exercises the LZMA coder against the xz program in both directions, against deliberately damaged
 * streams and against the byte counts reported to an observer. A payload is built in memory,
 * compressed, written below the fixture's game folder by its host path, decoded through the
 * Windows form of the same path and read back for comparison. One helper that patches the header's
 * size field produces the known, misstated and unknown sizes. The peer tests need xz at its fixed
 * path and fail when it cannot be run. The last tests cover the error names and the message text.
 */
#include "updater/distribution/SevenZip.h"

#include "updater/distribution/testing/DistributionTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program. runXz passes it on so that xz inherits the test's
// environment.
extern char** environ;

namespace {

using namespace distributiontest;
using Patcher::SevenZip;

const char* const xzProgram = "/usr/bin/xz";

// Runs xz with the arguments, standard input from one file and output into another; true
// when it exits with 0.
bool runXz(const std::vector<std::string>& arguments, const std::string& input, const std::string& output)
{
    std::vector<char*> argv;
    // Holds writable copies, because argv needs char* and not const char*. The pointers are taken
    // only after the last insertion: a later reallocation would leave argv dangling.
    std::vector<std::string> all{xzProgram};
    all.insert(all.end(), arguments.begin(), arguments.end());
    for (std::string& argument : all)
        argv.push_back(argument.data());
    // posix_spawn takes no argument count; the null pointer ends the list.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files are opened as descriptors 0 and 1 in the child, so the test's own standard streams
    // stay untouched. O_TRUNC keeps bytes of an earlier output from trailing a shorter one.
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // The error number is returned directly, not through errno. When it is not 0 there is no
    // child, so waitpid must not be reached.
    const int started = posix_spawn(&pid, xzProgram, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so WIFEXITED has to be asked first.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Any kind other than "empty", "text" and "random" yields the 200000 patterned bytes, so a
// misspelt kind goes unnoticed.
std::string payload(const std::string& kind)
{
    if (kind == "empty")
        return "";
    if (kind == "text")
        return "Hello, distribution.\r\n";
    std::string bytes(kind == "random" ? 300000 : 200000, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 generator(7);
    // The pattern holds each letter for three bytes and moves one letter further every 1000 bytes.
    // Index 999 gives 333 % 8 = 5, 'f'; index 1000 gives (333 + 1) % 8 = 6, 'g'.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = kind == "random" ? static_cast<char>(generator()) : "abcdefgh"[(i / 3 + i / 1000) % 8];
    return bytes;
}

// Overwrites the eight size bytes at offset 5, lowest byte first, in a copy of the stream; 200000
// (0x30D40) becomes 40 0D 03 and five zero bytes. The stream must hold at least the 13 header
// bytes, as the indexing is unchecked.
std::string withKnownSize(std::string stream, std::uint64_t size)
{
    for (int i = 0; i < 8; ++i)
        stream[5 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return stream;
}

class CountingObserver : public Patcher::HDDObserver
{
public:
    void beforeRead(char drive) override { readDrive = drive; }
    void beforeWrite(char drive) override { writeDrive = drive; }
    void onRead(int, std::size_t count, const char*) override { read += count; }
    void onWritten(int, std::size_t count, const char*) override { written += count; }

    std::size_t read = 0;
    std::size_t written = 0;
    // Starts at a value that is no drive letter, so a test expecting 'C' fails when the callback
    // never comes.
    char readDrive = 1;
    char writeDrive = 1;
};

class LzmaTest : public ::testing::Test
{
protected:
    std::string host(const std::string& name) const { return game_.host(name); }
    std::string windows(const std::string& name) const { return game_.windows() + "\\" + name; }

    std::string compress(const std::string& bytes)
    {
        SevenZip coder;
        // Must precede compress, which writes this value into the header and throws when the input
        // has another length.
        coder.setUnpackedSize(static_cast<std::int64_t>(bytes.size()));
        std::istringstream in(bytes);
        std::ostringstream out;
        coder.compress(in, out);
        return out.str();
    }

    // Decompresses the stream as a file and returns the file's bytes.
    std::string decompress(const std::string& stream, SevenZip& coder)
    {
        // Both file names are fixed, so a second call in one test replaces the files of the first.
        // The caller supplies the coder in order to ask for its unpackedSize() afterwards or to
        // reuse it after a failure.
        writeHostFile(host("packed.lzma"), stream);
        coder.decompressFile(windows("packed.lzma"), windows("unpacked.bin"));
        return readHostFile(host("unpacked.bin"));
    }

    GameFolder game_;
};

class LzmaPeerTest : public LzmaTest, public ::testing::WithParamInterface<const char*>
{};

// Decodes the same xz output twice with one coder, first with its unknown size and then with the
// true size patched in. The second stream still carries xz's end marker, so a known size followed
// by a marker must decode too.
TEST_P(LzmaPeerTest, FilesMadeByXzDecodeWithUnknownAndKnownSize)
{
    const std::string bytes = payload(GetParam());
    writeHostFile(host("plain.bin"), bytes);
    ASSERT_TRUE(runXz({"--format=lzma", "-c"}, host("plain.bin"), host("xz.lzma")));
    const std::string stream = readHostFile(host("xz.lzma"));
    ASSERT_EQ(std::string(8, '\xFF'), stream.substr(5, 8)) << "xz writes an unknown size";

    SevenZip coder;
    EXPECT_EQ(bytes, decompress(stream, coder));
    // The header said "unknown", yet the coder has to report the bytes it really wrote.
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), coder.unpackedSize());
    EXPECT_EQ(bytes, decompress(withKnownSize(stream, bytes.size()), coder));
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), coder.unpackedSize());
}

TEST_P(LzmaPeerTest, OurStreamsDecodeWithXzAndWithUs)
{
    const std::string bytes = payload(GetParam());
    const std::string stream = compress(bytes);
    // Patching in the true size changes nothing only if those eight bytes already held it.
    EXPECT_EQ(withKnownSize(stream, bytes.size()), stream) << "the header carries the size";
    writeHostFile(host("ours.lzma"), stream);
    ASSERT_TRUE(runXz({"--format=lzma", "-d", "-c"}, host("ours.lzma"), host("xz-out.bin")));
    EXPECT_EQ(bytes, readHostFile(host("xz-out.bin")));
    SevenZip coder;
    EXPECT_EQ(bytes, decompress(stream, coder));
}

INSTANTIATE_TEST_SUITE_P(Payloads, LzmaPeerTest, ::testing::Values("empty", "text", "repetitive", "random"));

// Places a stream between 1000 filler bytes and another valid stream, so a wrong offset or an
// overrun shows up in the output or in the read count.
TEST_F(LzmaTest, ARangeInsideAPackIsDecodedWithoutReadingBeyondIt)
{
    const std::string bytes = payload("repetitive");
    const std::string stream = compress(bytes);
    const std::string before(1000, 'x');
    const std::string after = compress("the next item");
    writeHostFile(host("Packs/Pack.bin"), before + stream + after);

    SevenZip coder;
    CountingObserver observer;
    coder.setObserver(&observer);
    // The path differs from the written "Packs/Pack.bin" in letter case and separator and must
    // still find the file.
    coder.decompressRange(windows("packs\\pack.bin"), windows("item.bin"), static_cast<std::int64_t>(before.size()),
                          static_cast<std::int64_t>(stream.size()));
    EXPECT_EQ(bytes, readHostFile(host("item.bin")));
    // Header and data count as read, the filler and the next item do not: the sum is exactly the
    // packed size.
    EXPECT_EQ(stream.size(), observer.read);
    EXPECT_EQ(bytes.size(), observer.written);
    EXPECT_EQ('C', observer.readDrive);
    EXPECT_EQ('C', observer.writeDrive);
    EXPECT_EQ(coder.eventId(), observer.eventId());
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), coder.unpackedSize());
}

struct BrokenCase
{
    // Also becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* label;
    std::function<std::string(const std::string& stream)> damage;
    bool dataError;      // Poco::DataException "SZ_ERROR_DATA"
    std::string message; // otherwise the coder's message
};
DISTRIBUTION_TEST_PRINTS_LABEL(BrokenCase)

class LzmaBrokenStreamTest : public LzmaTest, public ::testing::WithParamInterface<BrokenCase>
{};

// Poco's exceptions do not derive from std::runtime_error, so the two handlers cannot take each
// other's errors; each checks that the case expected its kind.
TEST_P(LzmaBrokenStreamTest, FailsWithTheCodersError)
{
    const std::string stream = GetParam().damage(compress(payload("repetitive")));
    SevenZip coder;
    try
    {
        decompress(stream, coder);
        // FAIL returns from the test, so the reuse check at the end runs only after an expected
        // exception.
        FAIL() << "decoded";
    }
    catch (const Poco::DataException& e)
    {
        EXPECT_TRUE(GetParam().dataError) << e.displayText();
        EXPECT_EQ("SZ_ERROR_DATA", e.message());
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_FALSE(GetParam().dataError) << e.what();
        EXPECT_EQ(GetParam().message, e.what());
    }
    // The object stays usable.
    EXPECT_EQ("again", decompress(compress("again"), coder));
}

std::string unknownSize(std::string stream)
{
    return withKnownSize(stream, UINT64_MAX);
}

// The first five cases run out of input and expect the data error; the last four are refused by
// the coder itself and expect its message. HeaderStatesMore also drops the last 6 bytes, so the
// input ends far short of the 10000000 stated.
INSTANTIATE_TEST_SUITE_P(
    Damage, LzmaBrokenStreamTest,
    ::testing::Values(
        BrokenCase{"TruncatedKnownSize", [](const std::string& s) { return s.substr(0, s.size() / 2); }, true, ""},
        BrokenCase{"TruncatedUnknownSize", [](const std::string& s) { return unknownSize(s).substr(0, s.size() - 3); },
                   true, ""},
        BrokenCase{"HeaderOnly", [](const std::string& s) { return s.substr(0, 13); }, true, ""},
        BrokenCase{"ShortHeader", [](const std::string& s) { return s.substr(0, 9); }, true, ""},
        BrokenCase{"HeaderStatesMore",
                   [](const std::string& s) { return withKnownSize(s.substr(0, s.size() - 6), 10000000); }, true, ""},
        BrokenCase{"CorruptedBlock",
                   [](std::string s) {
                       // Starts behind the 13 header bytes and the five bytes that initialise
                       // LZMA's range decoder, so decoding begins normally and fails in the data.
                       for (std::size_t i = 20; i < 60; ++i)
                           s[i] = static_cast<char>(0xFF);
                       return s;
                   },
                   false, "Failed to decode stream, LZMA CODE: SZ_ERROR_DATA"},
        BrokenCase{"HugeDictionary",
                   [](std::string s) {
                       // States a dictionary of 0xFFFFFFFF bytes, almost 4 GiB, against the
                       // default limit of 512 MiB.
                       s.replace(1, 4, std::string(4, '\xFF'));
                       return s;
                   },
                   false, "Failed to allocate memory for LZMA decoder, LZMA CODE: SZ_ERROR_MEM"},
        BrokenCase{"LiteralBitsBeyondFour",
                   [](std::string s) {
                       // Gives 13, which means lc 4, lp 1 and pb 0. The byte is in range, but lc +
                       // lp is 5.
                       s[0] = static_cast<char>((0 * 5 + 1) * 9 + 4);
                       return s;
                   },
                   false, "Failed to allocate memory for LZMA decoder, LZMA CODE: SZ_ERROR_UNSUPPORTED"},
        BrokenCase{"PropertiesByteOutOfRange",
                   [](std::string s) {
                       // One above the largest valid byte, (4 * 5 + 4) * 9 + 8 = 224.
                       s[0] = static_cast<char>(225);
                       return s;
                   },
                   false, "Failed to allocate memory for LZMA decoder, LZMA CODE: SZ_ERROR_UNSUPPORTED"}),
    [](const ::testing::TestParamInfo<BrokenCase>& paramInfo) { return paramInfo.param.label; });

TEST_F(LzmaTest, AKnownSizeOfZeroWritesAnEmptyFile)
{
    SevenZip coder;
    // Old content shows that the target is truncated even when no byte is decoded.
    writeHostFile(host("unpacked.bin"), "stale");
    EXPECT_EQ("", decompress(withKnownSize(compress("ignored"), 0), coder));
    EXPECT_EQ(0, coder.unpackedSize());
}

TEST_F(LzmaTest, AHeaderThatWouldMisstateTheInputIsNotWritten)
{
    SevenZip coder;
    // The input has 15 bytes, so a header stating 3 would be false.
    coder.setUnpackedSize(3);
    std::istringstream in("more than three");
    std::ostringstream out;
    try
    {
        coder.compress(in, out);
        FAIL() << "encoded";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Failed to encode with LZMA, LZMA CODE: SZ_ERROR_PARAM", e.what());
    }

    // A negative size means unknown and lifts the length check; the header gets eight FF bytes.
    // The same coder is used again after its failure.
    coder.setUnpackedSize(-1);
    std::istringstream whatever("of unknown length");
    std::ostringstream stream;
    coder.compress(whatever, stream);
    EXPECT_EQ(std::string(8, '\xFF'), stream.str().substr(5, 8));
    EXPECT_EQ("of unknown length", decompress(stream.str(), coder));
}

TEST_F(LzmaTest, AShortWriteIsAWriteError)
{
    const std::string stream = compress(payload("repetitive"));
    SevenZip coder;
    // decompress is called on streams directly here, so the limit on packed bytes has to be set by
    // hand.
    coder.setPackedSize(static_cast<std::int64_t>(stream.size()));
    std::istringstream in(stream);
    std::ostringstream out;
    // A stream already in the bad state accepts no output, which stands for a full or failing
    // disc.
    out.setstate(std::ios::badbit);
    try
    {
        coder.decompress(in, out);
        FAIL() << "decoded";
    }
    catch (const Poco::WriteFileException& e)
    {
        EXPECT_EQ("SZ_ERROR_WRITE", e.message());
    }
}

struct NameCase
{
    int code;
    const char* name;
};

class LzmaNameTest : public ::testing::TestWithParam<NameCase>
{};

TEST_P(LzmaNameTest, CodesHaveTheSdkNames)
{
    EXPECT_STREQ(GetParam().name, Patcher::lzmaErrorName(GetParam().code));
}

// 13 lies in the gap between 12 and 16, and -1 below the range; both must fall back to "Unknown".
INSTANTIATE_TEST_SUITE_P(Codes, LzmaNameTest,
                         ::testing::Values(NameCase{1, "SZ_ERROR_DATA"}, NameCase{2, "SZ_ERROR_MEM"},
                                           NameCase{3, "SZ_ERROR_CRC"}, NameCase{4, "SZ_ERROR_UNSUPPORTED"},
                                           NameCase{5, "SZ_ERROR_PARAM"}, NameCase{6, "SZ_ERROR_INPUT_EOF"},
                                           NameCase{7, "SZ_ERROR_OUTPUT_EOF"}, NameCase{8, "SZ_ERROR_READ"},
                                           NameCase{9, "SZ_ERROR_WRITE"}, NameCase{10, "SZ_ERROR_PROGRESS"},
                                           NameCase{11, "SZ_ERROR_FAIL"}, NameCase{12, "SZ_ERROR_THREAD"},
                                           NameCase{16, "SZ_ERROR_ARCHIVE"}, NameCase{17, "SZ_ERROR_NO_ARCHIVE"},
                                           NameCase{13, "Unknown"}, NameCase{-1, "Unknown"}));

TEST(LzmaCheckTest, BuildsTheMessageFromTheTextAndTheName)
{
    EXPECT_NO_THROW(Patcher::lzmaCheck(0, "anything"));
    try
    {
        Patcher::lzmaCheck(1, "Failed to decode stream");
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Failed to decode stream, LZMA CODE: SZ_ERROR_DATA", e.what());
    }
    // With an empty text the separating ", " must disappear as well.
    try
    {
        Patcher::lzmaCheck(4, "");
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("LZMA CODE: SZ_ERROR_UNSUPPORTED", e.what());
    }
}

} // namespace
