/*
 * Runs the file and view classes against real files, in a temporary folder made for each test and
 * removed after it. Where content matters, the test closes the file and reads it back through a
 * separate stream, so it compares what the file holds and not what the object reports.
 */
#include "platform/MappedFile.h"

#include "platform/GuardedCopy.h"
#include "platform/LastError.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace {

class FolderFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char pattern[] = "/tmp/zelvo-mapped-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        folder_ = pattern;
        path_ = folder_ + "/target.bin";
    }

    void TearDown() override { Poco::File(folder_).remove(true); }

    std::string contents() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string folder_;
    std::string path_;
};

using MappedFileTest = FolderFixture;

TEST_F(MappedFileTest, ASecondOpenIsRefusedUntilTheFirstCloses)
{
    platform::MappedFile first;
    ASSERT_TRUE(first.open(path_));

    // The refused open leaves this object empty, so it can try again once the first lets go.
    platform::MappedFile second;
    EXPECT_FALSE(second.open(path_));
    EXPECT_EQ(platform::ERROR_SHARING_VIOLATION, platform::getLastError());

    first.close();
    EXPECT_TRUE(second.open(path_));
}

TEST_F(MappedFileTest, SetSizeGrowsAndCutsToTheExactLength)
{
    platform::MappedFile file;
    ASSERT_TRUE(file.open(path_));
    ASSERT_TRUE(file.writeAt("abcdef", 6, 0));

    // No file has this size, so a getSize that wrote nothing would show.
    std::int64_t size = -1;
    ASSERT_TRUE(file.setSize(1048576));
    ASSERT_TRUE(file.getSize(size));
    EXPECT_EQ(1048576, size);

    ASSERT_TRUE(file.setSize(3));
    ASSERT_TRUE(file.getSize(size));
    EXPECT_EQ(3, size);
    file.close();
    EXPECT_EQ("abc", contents());
}

TEST_F(MappedFileTest, ALengthTheSystemRefusesFailsAtSetSize)
{
    // A file-size limit stands in for a disk that cannot hold the length.
    platform::MappedFile file;
    ASSERT_TRUE(file.open(path_));
    struct rlimit saved
    {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    // Growing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the call fail with an error instead.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit drops, so the process may raise it again without privileges.
    small.rlim_cur = 65536;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));

    const bool resized = file.setSize(1048576);
    // Kept until the limit and the handler are back, so that the checks run under the usual
    // settings.
    const std::uint32_t error = platform::getLastError();

    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(resized);
    EXPECT_NE(0u, error);
}

TEST_F(MappedFileTest, BytesCopiedIntoAViewReachTheFile)
{
    platform::MappedFile file;
    ASSERT_TRUE(file.open(path_));
    const std::size_t granularity = platform::allocationGranularity();
    // Two units leave room for a view at a nonzero offset, with an untouched first half to
    // compare.
    ASSERT_TRUE(file.setSize(2 * granularity));

    platform::MappedView view;
    ASSERT_TRUE(view.map(file, granularity, granularity));
    // Byte 10 of the view is byte granularity + 10 of the file, for example 4106 with 4096-byte
    // pages.
    platform::guardedCopy(view.data() + 10, "hello", 5);
    ASSERT_TRUE(view.flush(10, 5));
    ASSERT_TRUE(view.unmap());
    file.close();

    const std::string bytes = contents();
    ASSERT_EQ(2 * granularity, bytes.size());
    EXPECT_EQ("hello", bytes.substr(granularity + 10, 5));
    EXPECT_EQ(std::string(granularity, '\0'), bytes.substr(0, granularity));
}

TEST_F(MappedFileTest, AViewOffsetOffTheGranularityIsRefused)
{
    platform::MappedFile file;
    ASSERT_TRUE(file.open(path_));
    ASSERT_TRUE(file.setSize(2 * platform::allocationGranularity()));
    platform::MappedView view;
    // The range lies well inside the file, so the offset alone is the reason for refusal.
    EXPECT_FALSE(view.map(file, 100, 100));
    EXPECT_EQ(platform::ERROR_INVALID_PARAMETER, platform::getLastError());
    EXPECT_FALSE(view.isMapped());
}

} // namespace
