/*
 * Feeds the maps parser with literal text, and the process classes with a fake proc folder, before
 * a last test reads the real one. Processes are added to the fake folder first; ProcessStatus then
 * lists them or opens one by id, and the opened process is asked for its executable and modules.
 * Order is part of what is compared, since the lists promise one. Failures are checked by the
 * returned value together with the Windows error code.
 */
#include "tools/lockfind/ProcessStatus.h"

#include "tools/lockfind/testing/FakeProc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace lockfind {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

// The error must be 0 as well, so an entry whose path could not be read does not pass as a file.
MATCHER_P2(IsModule, handle, path, "")
{
    return arg.handle == handle && arg.path == path && arg.error == 0u;
}

TEST(MappedFilesTest, FilesAreDistinctInAddressOrderWithBlanksKeptAndDeletedMarksDropped)
{
    // The first two lines map one file, so the first address stays as its handle; "lib one.so"
    // returns after another file, which shows that duplicates need not be neighbours. The heap,
    // the vdso and the line without a name are no files. The last line has a single blank before
    // its path and no line end, and must still be read.
    const std::string maps =
        "55d0c8a00000-55d0c8a02000 r--p 00000000 08:01 1001                       /usr/bin/sleep\n"
        "55d0c8a02000-55d0c8a06000 r-xp 00002000 08:01 1001                       /usr/bin/sleep\n"
        "55d0c9000000-55d0c9021000 rw-p 00000000 00:00 0                          [heap]\n"
        "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 \n"
        "7f0000010000-7f0000011000 r--p 00000000 08:01 2002                       /opt/My Games/lib one.so\n"
        "7f0000020000-7f0000021000 r-xp 00000000 08:01 2003                       /tmp/t/libgone.so (deleted)\n"
        "7f0000030000-7f0000031000 r-xp 00001000 08:01 2002                       /opt/My Games/lib one.so\n"
        "7ffd00000000-7ffd00001000 r-xp 00000000 00:00 0                          [vdso]\n"
        "7f0000040000-7f0000041000 r--p 00000000 08:01 2004 /no/padding";
    EXPECT_THAT(mappedFiles(maps), ElementsAre(IsModule("0x55d0c8a00000", "/usr/bin/sleep"),
                                               IsModule("0x7f0000010000", "/opt/My Games/lib one.so"),
                                               IsModule("0x7f0000020000", "/tmp/t/libgone.so"),
                                               IsModule("0x7f0000040000", "/no/padding")));
}

TEST(MappedFilesTest, NothingForAnEmptyOrAnonymousMap)
{
    EXPECT_TRUE(mappedFiles("").empty());
    // The line ends in a blank after the fifth field, so the search for a path finds nothing.
    EXPECT_TRUE(mappedFiles("00400000-00401000 rw-p 00000000 00:00 0 \n").empty());
}

TEST(ProcessStatusTest, ListsOnlyNumericEntriesInAscendingOrder)
{
    test::FakeProc proc;
    // The ids are added out of order. Sorted as text they would come out as 1200, 31, 7, so the
    // expected order proves a numeric sort.
    proc.addProcess(1200, "/bin/b", {});
    proc.addProcess(7, "/bin/a", {});
    proc.addProcess(31, "/bin/c", {});
    std::filesystem::create_directories(proc.root() + "/self");
    // Begins with digits but is no number; a conversion that stops at the first letter would
    // report it as process 12.
    std::filesystem::create_directories(proc.root() + "/12ab");

    std::vector<int> ids;
    std::uint32_t error = 0;
    ASSERT_TRUE(ProcessStatus(proc.root()).processIds(ids, error));
    EXPECT_THAT(ids, ElementsAre(7, 31, 1200));
}

TEST(ProcessStatusTest, AMissingRootCannotBeListed)
{
    std::vector<int> ids;
    std::uint32_t error = 0;
    EXPECT_FALSE(ProcessStatus("/nonexistent-proc-root").processIds(ids, error));
    // 2 is the Windows code for a file that was not found, converted from the errno of the failed
    // listing.
    EXPECT_EQ(2u, error);
}

TEST(ProcessStatusTest, AProcessWithoutReadableMapCannotBeOpened)
{
    test::FakeProc proc;
    proc.addUnreadableProcess(5);
    std::uint32_t error = 0;
    // The id need not come from a listing: opening fails by itself, as it does for a process that
    // ended after it was listed.
    EXPECT_FALSE(ProcessStatus(proc.root()).open(5, error));
    EXPECT_EQ(2u, error);
}

TEST(ProcessStatusTest, ModulesAreTheExecutableThenMappedThenOpenRegularFilesEachOnce)
{
    test::FakeProc proc;
    const std::string data = proc.addFile("data.bin");
    const std::string mappedAndOpen = proc.addFile("shared.so");
    // Descriptor 1 is a folder, not a regular file; descriptor 3 names a file mapped already.
    proc.addProcess(40, "/opt/game/game (deleted)", {"/opt/game/game", mappedAndOpen, "/lib/libc.so.6"},
                    {"/dev/null", proc.files(), data, mappedAndOpen});
    // Descriptors sort by number, not by name: 10 after 2.
    for (int descriptor = 4; descriptor <= 10; ++descriptor)
        std::filesystem::create_symlink(proc.addFile("extra" + std::to_string(descriptor)),
                                        proc.root() + "/40/fd/" + std::to_string(descriptor));

    std::uint32_t error = 0;
    const auto process = ProcessStatus(proc.root()).open(40, error);
    ASSERT_TRUE(process);
    std::string executable;
    ASSERT_TRUE(process->executablePath(executable, error));
    // The mark is no part of the path a user should see.
    EXPECT_EQ("/opt/game/game", executable);

    std::vector<ModuleEntry> modules;
    ASSERT_TRUE(process->modules(modules, error));
    std::vector<std::string> paths;
    for (const ModuleEntry& module : modules)
        paths.push_back(module.path);
    // Descriptors 0 and 1 are no regular files and 3 repeats a mapping, so of the first four just
    // descriptor 2, the data file, adds an entry.
    std::vector<std::string> expected = {"/opt/game/game", mappedAndOpen, "/lib/libc.so.6", data};
    for (int descriptor = 4; descriptor <= 10; ++descriptor)
        expected.push_back(proc.files() + "/extra" + std::to_string(descriptor));
    EXPECT_EQ(expected, paths);
    EXPECT_EQ("exe", modules[0].handle);
    // The first mapping merged into the "exe" entry, so the second entry comes from the second
    // mapping and carries its start address.
    EXPECT_EQ("0x410000", modules[1].handle);
    // The handle keeps the descriptor's own number, not its position among the files reported.
    EXPECT_EQ("fd/2", modules[3].handle);
}

TEST(ProcessStatusTest, AnUnreadableExecutableIsAModuleWithItsError)
{
    test::FakeProc proc;
    proc.addProcess(2, "", {});
    std::uint32_t error = 0;
    // Opening needs just the map, so it succeeds although the executable's link cannot be read, as
    // with a kernel thread.
    const auto process = ProcessStatus(proc.root()).open(2, error);
    ASSERT_TRUE(process);
    std::string executable;
    EXPECT_FALSE(process->executablePath(executable, error));
    EXPECT_EQ(2u, error);

    std::vector<ModuleEntry> modules;
    // An unreadable executable does not make the whole call fail; the reason travels in the entry,
    // where a caller can report it.
    ASSERT_TRUE(process->modules(modules, error));
    ASSERT_EQ(1u, modules.size());
    EXPECT_EQ("exe", modules[0].handle);
    EXPECT_EQ("", modules[0].path);
    EXPECT_EQ(2u, modules[0].error);
}

TEST(ProcessStatusTest, ReadsThisVeryProcess)
{
    std::uint32_t error = 0;
    // The default root is the real proc file system, and a process may read its own map without
    // special rights.
    const auto process = ProcessStatus().open(static_cast<int>(::getpid()), error);
    ASSERT_TRUE(process);
    std::string executable;
    ASSERT_TRUE(process->executablePath(executable, error));
    // Resolving the link through the standard library gives an independent expected value.
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").string(), executable);

    std::vector<ModuleEntry> modules;
    ASSERT_TRUE(process->modules(modules, error));
    EXPECT_EQ(executable, modules.at(0).path);
    // The C library's folder differs between systems, so just the start of its file name is looked
    // for.
    EXPECT_THAT(modules, Contains(Field(&ModuleEntry::path, HasSubstr("/libc.so"))));
}

} // namespace
} // namespace lockfind
