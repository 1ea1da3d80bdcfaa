/*
 * Checks vav::File in both of its write modes with one set of tests, so a difference between the
 * modes shows as a failure under one name suffix. The tests open the target in the mode of their
 * parameter; those that compare bytes first close the file, by close() or by leaving its scope,
 * and then read it back through a plain stream. Refused calls are checked through the exception
 * they throw.
 */
#include "downloader/File.h"

#include "common/testing/TestMachineRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

using Mode = vav::File::WriteMode;

std::string modeName(const ::testing::TestParamInfo<Mode>& info)
{
    return info.param == Mode::Mapped ? "Mapped" : "Positional";
}

// Both write paths keep one contract.
class FileTest : public ::testing::TestWithParam<Mode>
{
protected:
    FileTest() : path_(root_.folder() + "/target.bin") {}

    std::string contents() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declared before path_, because members are initialised in this order and path_ is built from
    // root_.folder().
    TestMachineRoot root_;
    std::string path_;
};

TEST_P(FileTest, ANewTargetTakesItsFullLengthBeforeAnyData)
{
    vav::File file(path_, GetParam());
    file.resize(1048576);
    file.close();
    EXPECT_EQ(std::string(1048576, '\0'), contents());
}

TEST_P(FileTest, APieceAcrossTwoViewsLandsInPlace)
{
    const std::string piece(100, 'p');
    {
        vav::File file(path_, GetParam());
        file.resize(1048576);
        // Covers bytes 524280 to 524379: the first 8 lie below 524288 (512 KiB), the other 92 from
        // there on.
        file.write(piece.data(), 100, 524280);
        // 1048573 + 3 = 1048576, so the last byte written is the last one of the file.
        file.write("end", 3, 1048573);
    }
    const std::string bytes = contents();
    ASSERT_EQ(1048576u, bytes.size());
    EXPECT_EQ(piece, bytes.substr(524280, 100));
    EXPECT_EQ("end", bytes.substr(1048573));
    EXPECT_EQ(std::string(524280, '\0'), bytes.substr(0, 524280));
}

TEST_P(FileTest, ResizeCutsALongerTargetAndExtendsAShorterOne)
{
    std::ofstream(path_) << "0123456789";
    {
        vav::File file(path_, GetParam());
        EXPECT_EQ(10, file.size());
        file.resize(4);
    }
    EXPECT_EQ("0123", contents());
    {
        vav::File file(path_, GetParam());
        file.resize(6);
    }
    // The explicit length 6 keeps the two zero bytes; without it the string would end after
    // "0123".
    EXPECT_EQ(std::string("0123\0\0", 6), contents());
}

TEST_P(FileTest, AnEmptyTargetTakesAnEmptyWriteAndRefusesAByte)
{
    vav::File file(path_, GetParam());
    file.resize(0);
    EXPECT_NO_THROW(file.write("", 0, 0));
    try
    {
        file.write("x", 1, 0);
        FAIL() << "a byte past the end was accepted";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ("Invalid offset: 0/0", e.what());
    }
}

TEST_P(FileTest, AWritePastTheEndKeepsThePartInsideAndThrows)
{
    {
        vav::File file(path_, GetParam());
        file.resize(10);
        try
        {
            file.write("abcdef", 6, 7);
            FAIL() << "no failure";
        }
        catch (const std::logic_error& e)
        {
            // Of the six bytes from offset 7, three fit (7, 8 and 9). The text names the place
            // where writing stopped, 10, and not the 7 that was passed in.
            EXPECT_STREQ("Invalid offset: 10/10", e.what());
        }
    }
    EXPECT_EQ(std::string(7, '\0') + "abc", contents());
}

TEST_P(FileTest, ASecondWriterOfTheSameTargetIsRefused)
{
    vav::File first(path_, GetParam());
    try
    {
        vav::File second(path_, GetParam());
        FAIL() << "two writers";
    }
    catch (const Poco::FileException& e)
    {
        EXPECT_EQ("Failed to create file: " + path_, e.message());
        EXPECT_EQ(32, e.code());
    }
}

TEST_P(FileTest, AGrowableTargetTakesBytesPastItsEnd)
{
    {
        vav::File file(path_, GetParam());
        file.resize(0);
        file.setGrowable(true);
        file.write("abc", 3, 0);
        // Starts exactly at the end the first write made, so the file has to have grown to 3 by
        // then.
        file.write("def", 3, 3);
        EXPECT_EQ(6, file.size());
    }
    EXPECT_EQ("abcdef", contents());
}

TEST_P(FileTest, AMissingFolderFailsAtOpen)
{
    EXPECT_THROW(vav::File(root_.folder() + "/no/such/folder/f.bin", GetParam()), Poco::FileException);
}

INSTANTIATE_TEST_SUITE_P(WritePaths, FileTest, ::testing::Values(Mode::Mapped, Mode::Positional), modeName);

} // namespace
