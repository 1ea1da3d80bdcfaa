/*
 * Drives the write loop with a scripted writer that answers from a list and records what it took,
 * then with a pipe, /dev/full and an invalid descriptor. The script, the call count and the
 * received bytes are globals shared by the writer and the test, so each case resets them before it
 * starts.
 */
#include "platform/WriteAll.h"

#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// One answer of the scripted writer: take up to `take` bytes, or fail with `error`.
struct Answer
{
    std::size_t take;
    int error;
};

Answer takes(std::size_t count)
{
    return {count, 0};
}

Answer fails(int error)
{
    return {0, error};
}

// The scripted writer's state; writeAllThrough takes a plain function.
std::vector<Answer> script;
std::size_t calls = 0;
std::string received;

ssize_t scriptedWrite(int, const void* data, std::size_t length)
{
    // Past the end of the script the call is still counted, so the final comparison fails, and the
    // error ends the loop. No case expects E2BIG, so it cannot pass for a scripted result.
    if (calls >= script.size())
    {
        ++calls; // asked once more than the case allows
        errno = E2BIG;
        return -1;
    }
    const Answer answer = script[calls++];
    if (answer.error != 0)
    {
        errno = answer.error;
        return -1;
    }
    // A writer never takes more than it is offered, even if the script allows more.
    const std::size_t taken = std::min(answer.take, length);
    received.append(static_cast<const char*>(data), taken);
    return static_cast<ssize_t>(taken);
}

struct WriteCase
{
    const char* name;
    std::string bytes;
    std::vector<Answer> answers;
    int result;
    std::size_t written; // how many of the bytes went out
};

class WriteAllTest : public ::testing::TestWithParam<WriteCase>
{};

TEST_P(WriteAllTest, GoesOnUntilAllIsWrittenOrAWriteFails)
{
    const std::string& bytes = GetParam().bytes;
    script = GetParam().answers;
    calls = 0;
    received.clear();
    // The 7 is only passed along; the scripted writer ignores its descriptor.
    EXPECT_EQ(GetParam().result, platform::writeAllThrough(scriptedWrite, 7, bytes.data(), bytes.size()));
    EXPECT_EQ(bytes.substr(0, GetParam().written), received);
    EXPECT_EQ(script.size(), calls) << "one write per answer, none after the last";
}

// In "Interrupted" the two EINTR answers move nothing, so 4 and 6 bytes make up the ten in four
// calls. In "NothingTaken" two bytes go out before the empty answer gives EIO. An empty buffer
// must cause no call at all.
INSTANTIATE_TEST_SUITE_P(
    Answers, WriteAllTest,
    ::testing::Values(WriteCase{"AllAtOnce", "0123456789", {takes(10)}, 0, 10},
                      WriteCase{"ShortWrites", "0123456789", {takes(3), takes(1), takes(6)}, 0, 10},
                      WriteCase{"Interrupted", "0123456789", {takes(4), fails(EINTR), fails(EINTR), takes(6)}, 0, 10},
                      WriteCase{"NothingTaken", "0123456789", {takes(2), takes(0)}, EIO, 2},
                      WriteCase{"Failure", "0123456789", {takes(5), fails(ENOSPC)}, ENOSPC, 5},
                      WriteCase{"NothingToWrite", "", {}, 0, 0}),
    [](const ::testing::TestParamInfo<WriteCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST(WriteAllDescriptorTest, ReportsTheErrnoOfARealDescriptor)
{
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    platform::Descriptor readEnd(ends[0]);
    platform::Descriptor writeEnd(ends[1]);
    EXPECT_EQ(0, platform::writeAll(writeEnd.get(), "frame", 5));
    // Zeroed and longer than the five bytes read, so the text is terminated for the string
    // comparison.
    char back[8] = {};
    EXPECT_EQ(5, ::read(readEnd.get(), back, sizeof back));
    EXPECT_STREQ("frame", back);

    // Every write to /dev/full fails with ENOSPC, which gives a real full-device error without
    // filling a disk.
    platform::Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.get(), 0);
    EXPECT_EQ(ENOSPC, platform::writeAll(full.get(), "x", 1));
    EXPECT_EQ(EBADF, platform::writeAll(-1, "x", 1));
}

} // namespace
