/*
 * Exercises the block copy, the SHA-1 helpers and the small file helpers, first on string streams
 * and then on files in a temporary game folder. Recording observers check the blocks, drives and
 * event ids that a copy reports. The later tests run hashes on several threads: one in a child
 * process that looks for wrong digests, one with observers that make two copies take turns on
 * drive C while another works on drive D.
 */
#include "updater/distribution/StreamCopy.h"

#include "common/UpdaterError.h"
#include "updater/app/Task.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace distributiontest;
using Patcher::DrivePair;

// Content that depends on the position, so a lost, repeated or shifted block shows. The i / 7 term
// breaks the period of 256 that i * 131 alone would have: byte 0 is 0, but byte 256 is 36.
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

// Records what a copy reports.
class RecordingObserver : public Patcher::HDDObserver
{
public:
    // Each event is the side (R or W), + before or - after the access, and the drive, so "R+C" is
    // the start of a read on C.
    void beforeRead(char drive) override { events.push_back(std::string("R+") + driveName(drive)); }
    void afterRead(char drive) override { events.push_back(std::string("R-") + driveName(drive)); }
    void beforeWrite(char drive) override { events.push_back(std::string("W+") + driveName(drive)); }
    void afterWrite(char drive) override { events.push_back(std::string("W-") + driveName(drive)); }
    void onRead(int id, std::size_t count, const char*) override
    {
        // copyStream gives its id to the observer before the first block, so each report must
        // carry that same id.
        EXPECT_EQ(eventId(), id);
        reads.push_back(count);
    }
    void onWritten(int id, std::size_t count, const char*) override
    {
        EXPECT_EQ(eventId(), id);
        writes.push_back(count);
    }

    // Drive 0 means no drive and is written as the digit, since a NUL character would be
    // unreadable in a failed comparison.
    static std::string driveName(char drive) { return drive == 0 ? "0" : std::string(1, drive); }

    std::vector<std::string> events;
    std::vector<std::size_t> reads;
    std::vector<std::size_t> writes;
};

struct CopyCase
{
    const char* label;
    std::size_t size;
    std::vector<std::size_t> blocks; // as reported, the empty closing block included
};
DISTRIBUTION_TEST_PRINTS_LABEL(CopyCase)

class CopyStreamTest : public ::testing::TestWithParam<CopyCase>
{};

TEST_P(CopyStreamTest, CopiesEverythingAndReportsEveryBlockEndingWithAnEmptyOne)
{
    const std::string bytes = pattern(GetParam().size);
    std::istringstream in(bytes);
    std::ostringstream out;
    RecordingObserver observer;
    const DrivePair drives('C', 'D');
    EXPECT_EQ(GetParam().size, Patcher::copyStream(in, out, &observer, &drives, Patcher::copyBufferSize));
    EXPECT_EQ(bytes, out.str());
    EXPECT_EQ(GetParam().blocks, observer.reads);
    EXPECT_EQ(GetParam().blocks, observer.writes);
    // Four events are there even for an empty input, because its one empty block opens both
    // scopes. The read scope must close before the write scope opens.
    EXPECT_EQ((std::vector<std::string>{"R+C", "R-C", "W+D", "W-D"}),
              std::vector<std::string>(observer.events.begin(), observer.events.begin() + 4));
    // The last case has five blocks, the empty one included, and so 20 events.
    EXPECT_EQ(4 * GetParam().blocks.size(), observer.events.size());
}

// An input of exactly 8192 bytes fills the buffer without meeting the end, so only the following
// empty read ends the copy. One byte less meets the end at once, yet the empty block is still
// reported.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyStreamTest,
                         ::testing::Values(CopyCase{"Empty", 0, {0}}, CopyCase{"OneByte", 1, {1, 0}},
                                           CopyCase{"JustUnderABlock", 8191, {8191, 0}},
                                           CopyCase{"ExactlyABlock", 8192, {8192, 0}},
                                           CopyCase{"SeveralBlocks", 3 * 8192 + 5, {8192, 8192, 8192, 5, 0}}),
                         [](const ::testing::TestParamInfo<CopyCase>& paramInfo) { return paramInfo.param.label; });

struct RangeCase
{
    const char* label;
    std::int64_t offset;
    std::int64_t count;
    std::size_t copied;
};
DISTRIBUTION_TEST_PRINTS_LABEL(RangeCase)

class CopyRangeTest : public ::testing::TestWithParam<RangeCase>
{};

TEST_P(CopyRangeTest, CopiesAtMostTheRange)
{
    const std::string bytes = pattern(20000);
    std::istringstream in(bytes);
    std::ostringstream out;
    RecordingObserver observer;
    // The buffer is smaller than most of the ranges, so they take several blocks: 9000 bytes go as
    // 4096, 4096 and 808.
    EXPECT_EQ(GetParam().copied,
              Patcher::copyStreamRange(in, out, GetParam().offset, GetParam().count, &observer, nullptr, 4096));
    EXPECT_EQ(bytes.substr(static_cast<std::size_t>(GetParam().offset), GetParam().copied), out.str());
    std::size_t reported = 0;
    // The sum is compared here rather than the block sizes, so these cases fix only how much is
    // reported.
    for (std::size_t count : observer.reads)
        reported += count;
    EXPECT_EQ(GetParam().copied, reported);
    for (const std::string& event : observer.events)
        EXPECT_EQ('0', event.back()) << "no drive pair, no drive";
}

// At offset 19000 only 1000 of the 20000 bytes are left, whatever the count asks for. A count of 0
// or below runs no block, so nothing at all is reported.
INSTANTIATE_TEST_SUITE_P(Ranges, CopyRangeTest,
                         ::testing::Values(RangeCase{"Middle", 100, 9000, 9000}, RangeCase{"CountZero", 100, 0, 0},
                                           RangeCase{"NegativeCount", 100, -5, 0},
                                           RangeCase{"PastTheEnd", 19000, 5000, 1000},
                                           RangeCase{"WholeInput", 0, 20000, 20000}),
                         [](const ::testing::TestParamInfo<RangeCase>& paramInfo) { return paramInfo.param.label; });

TEST(CopyStreamMisuseTest, ABufferOfNothingAndAnObserverForTwoCopiesAreRefused)
{
    std::istringstream in("abc");
    std::ostringstream out;
    // The size is refused before the streams are touched, so "abc" is still unread for the next
    // copy.
    EXPECT_THROW(Patcher::copyStream(in, out, nullptr, nullptr, 0), std::invalid_argument);
    RecordingObserver observer;
    Patcher::copyStream(in, out, &observer, nullptr, 16);
    std::istringstream again("abc");
    try
    {
        // Each copyStream call takes a new id, and the observer already holds that of the copy
        // above, so the second registration throws.
        Patcher::copyStream(again, out, &observer, nullptr, 16);
        FAIL() << "accepted";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ("Multiple event registration with different ids.", e.what());
    }
}

class FileCopyTest : public ::testing::Test
{
protected:
    // Declared before the singletons and therefore destroyed after them.
    GameFolder game_;
    EngineSingletons singletons_;
};

TEST_F(FileCopyTest, CopyFileRangeTakesTheDrivesOfBothPathsAndChecksTheCount)
{
    const std::string bytes = pattern(30000);
    writeHostFile(game_.host("Packs/Pack.bin"), bytes);
    RecordingObserver observer;
    // The folder and file were written as Packs/Pack.bin; asking in lower case also covers the
    // lookup that ignores letter case.
    Patcher::copyFileRange(game_.windows() + "\\packs\\pack.bin", game_.windows() + "\\item.bin", 1000, 20000,
                           &observer);
    EXPECT_EQ(bytes.substr(1000, 20000), readHostFile(game_.host("item.bin")));
    EXPECT_EQ("R+C", observer.events.front());
    EXPECT_EQ("W-C", observer.events.back());

    try
    {
        // Only 1000 bytes follow offset 29000. The copy loop ends quietly there, and it is
        // checkCopy that turns the short count into the exception.
        Patcher::copyFileRange(game_.windows() + "\\packs\\pack.bin", game_.windows() + "\\short.bin", 29000, 2000,
                               nullptr);
        FAIL() << "accepted";
    }
    catch (const InternalError& e)
    {
        EXPECT_EQ("Not all bytes has been copied into file: " + game_.windows() + "\\short.bin", e.message());
    }
    // The source is opened before the target, so the exception is about missing.bin.
    EXPECT_THROW(Patcher::copyFileRange(game_.windows() + "\\missing.bin", game_.windows() + "\\x.bin", 0, 1, nullptr),
                 Poco::FileNotFoundException);
}

TEST_F(FileCopyTest, ANetworkPathFailsBeforeAnyByteIsRead)
{
    RecordingObserver observer;
    std::string sha1;
    try
    {
        // A path that begins with a backslash has no drive letter. The drive is worked out ahead
        // of opening the file and of taking an event id.
        Patcher::sha1OfFile("\\\\server\\share\\a.pak", sha1, &observer);
        FAIL() << "accepted";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ("Wrong usage of getDriveLetter", e.what());
    }
    EXPECT_THROW(Patcher::copyFileRange("\\\\server\\share\\a.pak", game_.windows() + "\\x", 0, 1, &observer),
                 std::logic_error);
    EXPECT_TRUE(observer.events.empty());
    // Still the value from before any registration, which shows that neither call got as far as
    // starting a copy.
    EXPECT_EQ(-1, observer.eventId());
}

struct Sha1Case
{
    const char* label;
    std::string bytes;
    const char* sha1;
};
DISTRIBUTION_TEST_PRINTS_LABEL(Sha1Case)

class Sha1Test : public FileCopyTest, public ::testing::WithParamInterface<Sha1Case>
{};

// The same bytes go through both ways of hashing, the file by blocks and the text in one update,
// and must give the same digest.
TEST_P(Sha1Test, FileAndTextGiveTheLowerCaseHexDigest)
{
    writeHostFile(game_.host("Data/File.bin"), GetParam().bytes);
    std::string sha1;
    RecordingObserver observer;
    EXPECT_EQ(GetParam().bytes.size(), Patcher::sha1OfFile(game_.windows() + "\\data\\file.bin", sha1, &observer));
    EXPECT_EQ(GetParam().sha1, sha1);
    EXPECT_EQ("R+C", observer.events.front());
    // The last event belongs to the write into the digest, which has no drive.
    EXPECT_EQ("W-0", observer.events.back());
    std::string textSha1;
    EXPECT_EQ(GetParam().bytes.size(), Patcher::sha1OfText(GetParam().bytes, textSha1));
    EXPECT_EQ(GetParam().sha1, textSha1);
}

// A million bytes take 122 full blocks, one of 576 bytes and the empty one, so this case covers a
// digest built from many updates. The empty case must still give a digest, that of no bytes.
INSTANTIATE_TEST_SUITE_P(Contents, Sha1Test,
                         ::testing::Values(Sha1Case{"Empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                                           Sha1Case{"Abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                                           Sha1Case{"MillionA", std::string(1000000, 'a'),
                                                    "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}),
                         [](const ::testing::TestParamInfo<Sha1Case>& paramInfo) { return paramInfo.param.label; });

// Threads that hash a text at once, many thousand times each, and every eighth time a file too
// and a short pause, so that their hashes start and end at ever changing moments. Ends the
// process with 0 when every hash came out right, 1 otherwise.
[[noreturn]] void hashOnThreadsAndExit(const std::string& file)
{
    constexpr int threads = 4;
    // With every eighth round hashing the file as well, each thread makes 20000 text and 2500 file
    // hashes, 90000 over the four threads.
    constexpr int rounds = 20000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> hashing;
    for (int t = 0; t < threads; ++t)
    {
        // The captures are references to locals, which is sound because all threads are joined
        // before the function ends.
        hashing.emplace_back([&] {
            for (int i = 0; i < rounds; ++i)
            {
                std::string sha1;
                Patcher::sha1OfText("abc", sha1);
                if (sha1 != "a9993e364706816aba3e25717850c26c9cd0d89d")
                    ++wrong;
                if (i % 8 == 0)
                {
                    // The file holds "abc" too, so the same digest is expected.
                    Patcher::sha1OfFile(file, sha1, nullptr);
                    if (sha1 != "a9993e364706816aba3e25717850c26c9cd0d89d")
                        ++wrong;
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
            }
        });
    }
    for (std::thread& thread : hashing)
        thread.join();
    // The parent matches this text on the child's stderr in addition to the exit code.
    std::fprintf(stderr, "%d wrong hashes\n", wrong.load());
    // Ends the child at once, without static destructors or exit handlers, so they cannot change
    // the exit code.
    std::_Exit(wrong == 0 ? 0 : 1);
}

// In a process of its own (the child runs this test alone), so that nothing else in it holds
// Poco's set-up of OpenSSL: hashing must be safe there by itself.
TEST_F(FileCopyTest, SeveralThreadsHashAtOnceInAProcessThatHoldsNothingElse)
{
    writeHostFile(game_.host("abc.bin"), "abc");
    // This style starts the test program anew for the child; a plain fork would hand down what the
    // parent process has already set up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hashOnThreadsAndExit(game_.windows() + "\\abc.bin"), ::testing::ExitedWithCode(0), "0 wrong hashes");
}

TEST_F(FileCopyTest, ModificationTimeIsWholeSecondsAndHidingNeverFails)
{
    writeHostFile(game_.host("a.bin"), "x");
    setModificationTime(game_.host("a.bin"), 1234567890);
    // The time was set on a.bin, so this also checks that letter case is ignored.
    EXPECT_EQ(1234567890, Patcher::fileModificationTime(game_.windows() + "\\A.BIN"));
    EXPECT_THROW(Patcher::fileModificationTime(game_.windows() + "\\missing.bin"), Poco::FileNotFoundException);
    EXPECT_NO_THROW(Patcher::makeHidden(game_.windows() + "\\a.bin"));
    // Neither a missing file nor a path without a drive matters, since the argument is not looked
    // at.
    EXPECT_NO_THROW(Patcher::makeHidden(game_.windows() + "\\missing"));
    EXPECT_NO_THROW(Patcher::makeHidden("\\\\server\\x"));
}

TEST_F(FileCopyTest, ForwardEventCountsTheBytesOfItsOwnCopyOnOneSide)
{
    Patcher::Task task(nullptr, Patcher::TaskType::SHA1, 0);
    task.start(100000000, 0, "");
    const std::string bytes = pattern(10000);
    struct SideCase
    {
        bool countWrites;
    };
    // A copy reports each byte twice, once as read and once as written. Counting both sides would
    // give 20000, so each setting must give 10000.
    for (const SideCase side : {SideCase{false}, SideCase{true}})
    {
        // Made anew for each side, so the bytes of the first pass do not run into the second.
        Patcher::TaskUpdater updater(&task, nullptr);
        Patcher::ForwardEvent<Patcher::HDDObserver> forward(updater, side.countWrites);
        std::istringstream in(bytes);
        std::ostringstream out;
        Patcher::copyStream(in, out, &forward, nullptr, 4096);
        EXPECT_EQ(10000, updater.pendingBytes()) << "countWrites " << side.countWrites;
        // An id one above the copy's own stands for a different copy; its 5 bytes must leave the
        // sum at 10000.
        forward.onRead(forward.eventId() + 1, 5, nullptr);
        forward.onWritten(forward.eventId() + 1, 5, nullptr);
        EXPECT_EQ(10000, updater.pendingBytes()) << "another copy's events are not counted";
    }
}

// Fills in only the two reports, so the locking before and after each access is that of the base
// class.
class SilentLockingObserver : public Patcher::HDDLockingObserver
{
public:
    void onRead(int, std::size_t, const char*) override {}
    void onWritten(int, std::size_t, const char*) override {}
};

// A plain TEST has no fixture and so no EngineSingletons object, which the file tests hold as a
// member. Without it, asking for the drive must throw rather than go on unlocked.
TEST(DiscGuardTest, LockingWithoutTheGuardIsRefused)
{
    SilentLockingObserver observer;
    EXPECT_THROW(observer.beforeRead('C'), std::logic_error);
}

// A locking observer that checks, inside every single read or write, that no other copy is
// inside one on the same drive, and that can make two copies take turns block by block.
class TurnTakingObserver : public Patcher::ForwardEvent<Patcher::HDDLockingObserver>
{
public:
    // Common to the observers of both copies and must outlive them. The mutex guards blocks;
    // inside and overlaps are atomic because enter and leave change them without it.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        // Reads reported so far by each copy, indexed by me_.
        int blocks[2] = {0, 0};
    };

    TurnTakingObserver(Patcher::TaskUpdater& updater, Shared& shared, int me)
        : ForwardEvent(updater)
        , shared_(shared)
        , me_(me)
    {
    }

    void beforeRead(char drive) override
    {
        // The base takes the drive first, and only then does this copy count as inside.
        ForwardEvent::beforeRead(drive);
        enter(drive);
    }
    void afterRead(char drive) override
    {
        // The reverse of beforeRead: if the drive were released first, the other copy could enter
        // before the counter drops and be taken for an overlap.
        leave(drive);
        ForwardEvent::afterRead(drive);
    }
    void beforeWrite(char drive) override
    {
        ForwardEvent::beforeWrite(drive);
        enter(drive);
    }
    void afterWrite(char drive) override
    {
        leave(drive);
        ForwardEvent::afterWrite(drive);
    }

    // Outside the locks: block n of one copy waits for block n of the other, so both hold
    // the drive in turn. A copy that kept the drive between its blocks would stall here.
    void onRead(int id, std::size_t count, const char* buffer) override
    {
        ForwardEvent::onRead(id, count, buffer);
        std::unique_lock<std::mutex> lock(shared_.mutex);
        // Counts its own block and wakes the partner before it waits; otherwise both could wait
        // for each other. After its third block, copy 0 goes on once blocks[1] is at least 3.
        const int mine = ++shared_.blocks[me_];
        shared_.changed.notify_all();
        // The mutex is released during the wait, so the partner can count its block. The limit of
        // 60 seconds turns a stall into a failed check instead of a hang.
        const bool turned =
            shared_.changed.wait_for(lock, std::chrono::seconds(60), [&] { return shared_.blocks[1 - me_] >= mine; });
        EXPECT_TRUE(turned) << "the other copy made no progress";
    }

    // Lets the partner go on alone once this copy has finished.
    void finished()
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        // Far above the 8 blocks that a hash reports here, so the partner's condition holds for
        // the rest of its run.
        shared_.blocks[me_] = 1 << 30;
        shared_.changed.notify_all();
    }

private:
    // Only drive C is watched; the hash's writes go to memory (drive 0, no lock).
    // A short stay inside widens the window in which an unguarded copy would meet the other.
    void enter(char drive)
    {
        if (drive != 'C')
            return;
        // The result of the increment itself is tested, so of two copies inside at once the second
        // surely sees 2.
        if (++shared_.inside > 1)
            ++shared_.overlaps;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void leave(char drive)
    {
        if (drive == 'C')
            --shared_.inside;
    }

    Shared& shared_;
    // Either 0 or 1, as 1 - me_ must name the partner.
    const int me_;
};

TEST_F(FileCopyTest, TwoHashesOnOneDriveAlternateAndADifferentDriveIsNotHeldUp)
{
    const std::string bytes = pattern(6 * 8192 + 100);
    writeHostFile(game_.host("one.bin"), bytes);
    writeHostFile(game_.host("two.bin"), bytes);
    const std::string driveD = game_.machine().folder() + "/drive_d";
    writeHostFile(driveD + "/three.bin", bytes);
    // Set before any thread resolves a path on D, and taken back only after all of them are
    // joined.
    platform::setDrive('D', driveD);

    TurnTakingObserver::Shared shared;
    std::string sums[2];
    std::int64_t counted[2] = {0, 0};
    std::vector<std::thread> hashes;
    for (int i = 0; i < 2; ++i)
    {
        // i is copied because the loop changes it. Each thread writes only its own element of sums
        // and counted, and these are read after the joins.
        hashes.emplace_back([&, i] {
            Patcher::TaskUpdater updater(nullptr, nullptr);
            TurnTakingObserver observer(updater, shared, i);
            Patcher::sha1OfFile(game_.windows() + (i == 0 ? "\\one.bin" : "\\two.bin"), sums[i], &observer);
            // Without this call, a partner that still waits in onRead would depend on this copy's
            // final count.
            observer.finished();
            counted[i] = updater.pendingBytes();
        });
    }

    // While drive C is held, drive D works on its own.
    std::string third;
    // From here until the unlock, both hashes stop at their next access to C.
    DiscGuard::instance().lock('C');
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread other([&] {
        SilentLockingObserver observer;
        Patcher::sha1OfFile("D:\\three.bin", third, &observer);
        done.set_value();
    });
    // The outcome is kept and checked later, so that the unlock and the joins run in either case.
    const bool notHeldUp = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Must come before the join: if the copy on D did wait for C, joining first would never
    // return.
    DiscGuard::instance().unlock('C');
    other.join();
    EXPECT_TRUE(notHeldUp) << "a copy on drive D waited for drive C";

    for (auto& hash : hashes)
        hash.join();
    platform::setDrive('D', "");
    EXPECT_EQ(0, shared.overlaps.load()) << "two copies were inside drive C at once";
    EXPECT_EQ(sums[0], sums[1]);
    EXPECT_EQ(sums[0], third);
    // Each updater holds the 49252 bytes of its own hash, counted on one side and without those of
    // the other thread.
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), counted[0]);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), counted[1]);
}

} // namespace
