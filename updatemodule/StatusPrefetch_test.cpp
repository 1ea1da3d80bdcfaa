#include "updatemodule/StatusPrefetch.h"

#include "tests/support/TestSupport.h"
#include "updatemodule/ModuleText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using updatemodule::FileDescriptor;
using updatemodule::GameFolder;
using updatemodule::StatusPrefetch;

void waitForAll(const StatusPrefetch& prefetch, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (prefetch.taken() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(count, prefetch.taken());
}

TEST(StatusPrefetchTest, GivesWhatStatusGivesInOrderOnly)
{
    testsupport::TempFolder work;
    work.write("a.bin", "abc");
    work.write("Sub/c.bin", "12345");
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(work.path())));
    std::vector<FileDescriptor> files(4);
    files[0].path = L"a.bin";
    files[1].path = L"missing.bin";
    files[2].path = L"sub\\C.BIN";
    files[3].path = L"Sub";
    const FileDescriptor stranger;
    const std::atomic<bool> running{true};
    StatusPrefetch prefetch(folder, {&files[0], &files[1], &files[2], &files[3]}, running, std::chrono::hours(1));
    waitForAll(prefetch, files.size());

    bool present = true;
    struct stat info;
    EXPECT_FALSE(prefetch.take(files[1], present, info)) << "not the next in order";
    EXPECT_FALSE(prefetch.take(stranger, present, info));
    for (const FileDescriptor& file : files)
    {
        struct stat expected;
        const bool exists = folder.status(file.path, expected);
        ASSERT_TRUE(prefetch.take(file, present, info)) << updatemodule::wideToUtf8(file.path);
        EXPECT_EQ(exists, present) << updatemodule::wideToUtf8(file.path);
        if (exists)
        {
            EXPECT_EQ(expected.st_ino, info.st_ino);
            EXPECT_EQ(expected.st_size, info.st_size);
            EXPECT_EQ(expected.st_mode, info.st_mode);
        }
    }
    EXPECT_FALSE(prefetch.take(files[0], present, info)) << "each file once";
}

TEST(StatusPrefetchTest, AStatusTakenTooLongAgoIsLeftToTheCaller)
{
    testsupport::TempFolder work;
    work.write("a.bin", "abc");
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(work.path())));
    FileDescriptor file;
    file.path = L"a.bin";
    const std::atomic<bool> running{true};
    StatusPrefetch prefetch(folder, {&file}, running, std::chrono::milliseconds(1));
    waitForAll(prefetch, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool present = false;
    struct stat info;
    EXPECT_FALSE(prefetch.take(file, present, info));
}

TEST(StatusPrefetchTest, AClearedRunStopsTheThreadAndTheCallerTakesTheRest)
{
    testsupport::TempFolder work;
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(work.path())));
    std::vector<FileDescriptor> files(50000);
    std::vector<const FileDescriptor*> order;
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        files[i].path = L"f" + std::to_wstring(i);
        order.push_back(&files[i]);
    }
    const std::atomic<bool> stopped{false};
    StatusPrefetch prefetch(folder, order, stopped);
    bool present = true;
    struct stat info;
    // The thread took nothing; the first file is then the caller's, and the order goes on.
    EXPECT_FALSE(prefetch.take(files[0], present, info));
    EXPECT_FALSE(prefetch.take(files[1], present, info));
    EXPECT_EQ(0u, prefetch.taken());
}

} // namespace
