/*
 * Exercises replacing, linking and moving files in a fresh temporary folder per test, on the real
 * file system. Most tests follow one pattern: put a former entry in place, make the call, then
 * check the result code, the content now at the target and, through strays, that no temporary
 * entry is left. Others race threads, kill a forked writer part way, or swap folders behind open
 * descriptors. Two tests need root and skip themselves without it.
 */
#include "platform/FileReplace.h"

#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FileReplaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zelvo-replace-XXXXXX").string();
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        folder = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // A file that cannot be opened reads as an empty string, so an expected "" does not by itself
    // show that the file exists.
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    // lstat looks at the entry itself, so a link left at the path would show its own mode instead
    // of its target's.
    static unsigned modeOf(const std::string& path)
    {
        struct stat status
        {};
        EXPECT_EQ(0, ::lstat(path.c_str(), &status));
        return status.st_mode & 07777;
    }
    // Everything in the folder apart from the names given: left-over temporary files.
    std::vector<std::string> strays(std::initializer_list<std::string> known) const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
        {
            const std::string name = entry.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end())
                found.push_back(name);
        }
        return found;
    }

    std::string folder;
};

TEST_F(FileReplaceTest, ReplacesTheContentWithTheExactModeWhateverTheUmask)
{
    const std::string target = folder + "/settings.txt";
    write(target, "old content that is longer than the new one");
    ::chmod(target.c_str(), 0666);
    // With this umask a file created as 0644 would end up 0600. The expected 0644 therefore shows
    // that the mode is set by fchmod, which ignores the umask. The umask belongs to the whole
    // process, so it is put back before an assertion can leave the test.
    const mode_t saved = ::umask(0077);
    const int result = platform::replaceFile(target, "new", {0644});
    ::umask(saved);
    ASSERT_EQ(0, result);
    EXPECT_EQ("new", read(target));
    EXPECT_EQ(0644u, modeOf(target));
    EXPECT_TRUE(strays({"settings.txt"}).empty());

    // The explicit length of 7 keeps the leading zero byte; built from the bare literal, the
    // string would end there and be empty.
    ASSERT_EQ(0, platform::replaceFile(target, std::string("\0bytes\xff", 7), {0600}));
    EXPECT_EQ(std::string("\0bytes\xff", 7), read(target));
    EXPECT_EQ(0600u, modeOf(target));
    ASSERT_EQ(0, platform::replaceFile(target, ""));
    EXPECT_EQ("", read(target));

    // The longest name a folder can hold still gets a temporary name beside it.
    const std::string longest = folder + "/" + std::string(255, 'x');
    // The name is cut to 200 characters for the temporary file: a dot, 200, a dot and 8 random
    // letters make 210, within the 255 an entry may have. Uncut, it would be 265 and creating the
    // file would fail.
    ASSERT_EQ(0, platform::replaceFile(longest, "long"));
    EXPECT_EQ("long", read(longest));
}

TEST_F(FileReplaceTest, ALinkAtTheTargetIsReplacedNeverWrittenThrough)
{
    const std::string elsewhere = folder + "/elsewhere";
    write(elsewhere, "untouched");
    const std::string target = folder + "/target";
    fs::create_symlink(elsewhere, target);
    // rename acts on the entry named target, so the link itself goes and the file it led to is not
    // opened.
    ASSERT_EQ(0, platform::replaceFile(target, "mine"));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ("mine", read(target));
    EXPECT_EQ("untouched", read(elsewhere));
}

TEST_F(FileReplaceTest, AFailureLeavesTheTargetAndNoTemporaryFile)
{
    const std::string sub = folder + "/sub";
    fs::create_directories(sub + "/inner");
    EXPECT_EQ(ENOENT, platform::replaceFile(folder + "/missing/file", "x"));
    // Here the temporary file is made and filled first, and the rename over a folder is what
    // fails; the strays check below shows that it was removed again.
    EXPECT_NE(0, platform::replaceFile(sub, "x"));
    EXPECT_TRUE(fs::is_directory(sub + "/inner"));
    // After the last slash no name is left, so openTarget answers EISDIR before it opens or
    // creates anything.
    EXPECT_EQ(EISDIR, platform::replaceFile(folder + "/", "x"));
    EXPECT_TRUE(strays({"sub"}).empty());

    // Root is not held back by permission bits, so this part runs for other users alone. Mode 0500
    // lets the folder be opened but no entry be made in it; 0700 is put back so that TearDown can
    // empty it.
    if (::geteuid() != 0)
    {
        ::chmod(sub.c_str(), 0500);
        EXPECT_EQ(EACCES, platform::replaceFile(sub + "/file", "x"));
        ::chmod(sub.c_str(), 0700);
    }
}

TEST_F(FileReplaceTest, KeepingAnExistingFileLetsTheFirstWriterWin)
{
    const std::string target = folder + "/machine.key";
    platform::ReplaceOptions keep;
    keep.mode = 0600;
    keep.keepExisting = true;
    ASSERT_EQ(0, platform::replaceFile(target, "first", keep));
    // With keepExisting the finished file is linked to the name, and link refuses a name already
    // taken. Check and creation are one step, which leaves no gap between them for another writer.
    EXPECT_EQ(EEXIST, platform::replaceFile(target, "second", keep));
    EXPECT_EQ("first", read(target));
    EXPECT_EQ(0600u, modeOf(target));
    EXPECT_TRUE(strays({"machine.key"}).empty());

    // Racing creators: one content wins whole, every other writer is told so.
    const std::string raced = folder + "/raced";
    std::vector<std::thread> writers;
    // -1 is neither success nor EEXIST, so a writer that stored no result would upset the counts
    // below. A thread writes just its own element, and the vector is not resized meanwhile, so no
    // lock is needed.
    std::vector<int> results(8, -1);
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] { results[i] = platform::replaceFile(raced, std::string(4096, 'a' + i), keep); });
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(1, std::count(results.begin(), results.end(), 0));
    EXPECT_EQ(7, std::count(results.begin(), results.end(), EEXIST));
    const std::string won = read(raced);
    ASSERT_EQ(4096u, won.size());
    // A writer fills its 4096 bytes with one letter, 'a' to 'h', so comparing with the first
    // letter found exposes a mix of two writers.
    EXPECT_EQ(std::string(4096, won[0]), won);
}

TEST_F(FileReplaceTest, TheOwnerIsSetAsAsked)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    const std::string target = folder + "/entry";
    platform::ReplaceOptions options;
    // Ids other than the caller's, which is root here, so that the change of owner shows; -1 would
    // have kept the caller's.
    options.uid = 65534;
    options.gid = 65534;
    options.mode = 0640;
    ASSERT_EQ(0, platform::replaceFile(target, "theirs", options));
    struct stat status
    {};
    ASSERT_EQ(0, ::stat(target.c_str(), &status));
    EXPECT_EQ(65534u, status.st_uid);
    EXPECT_EQ(65534u, status.st_gid);
    EXPECT_EQ(0640u, status.st_mode & 07777);
}

// A writer killed at any moment leaves the old file or the new one, never a part or a mix.
TEST_F(FileReplaceTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFile)
{
    const std::string target = folder + "/list.txt";
    // The texts differ in letter and in length, 4 MiB against 24 MiB, so a part or a mix equals
    // neither. The large new text also keeps the writer busy long enough for kills to land during
    // the write.
    const std::string oldText(4 << 20, 'o');
    const std::string newText(24 << 20, 'n');
    write(target, oldText);

    const auto runWriter = [&] {
        const pid_t child = ::fork();
        // _exit ends the child at once, without running the exit handlers or flushing the stdio
        // buffers it copied from the test process.
        if (child == 0)
            ::_exit(platform::replaceFile(target, newText) == 0 ? 0 : 1);
        return child;
    };
    // One undisturbed run is timed first, fork and wait included; the kills below are spread over
    // that time.
    const auto started = std::chrono::steady_clock::now();
    const pid_t whole = runWriter();
    int status = 0;
    ASSERT_EQ(whole, ::waitpid(whole, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto duration = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(newText, read(target));

    int killedBeforeRename = 0;
    for (int step = 0; step < 20; ++step)
    {
        write(target, oldText);
        const pid_t child = runWriter();
        // Step 0 kills at once, step 10 at half the measured time and step 19 at 95 percent of it.
        // A writer that has already finished stays unreaped until waitpid, so its process id
        // cannot have passed to another process when the kill is sent.
        std::this_thread::sleep_for(duration * step / 20);
        ::kill(child, SIGKILL);
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        const std::string found = read(target);
        ASSERT_TRUE(found == oldText || found == newText)
            << "kill at step " << step << " left " << found.size() << " bytes, "
            << std::count(found.begin(), found.end(), 'o') << " of the old file";
        // The old text means that the rename had not happened yet.
        if (found == oldText)
            ++killedBeforeRename;
        // A killed writer cannot remove its temporary file, so that is done here; otherwise up to
        // 24 MiB per step would pile up.
        for (const std::string& stray : strays({"list.txt"}))
            fs::remove(folder + "/" + stray);
    }
    // Had the writer finished before every kill, the loop would have passed without testing an
    // interrupted write.
    EXPECT_GT(killedBeforeRename, 0) << "no kill landed before the rename";
}

TEST_F(FileReplaceTest, ALinkReplacesWhateverEntryIsThereWithoutFollowingIt)
{
    const std::string elsewhere = folder + "/elsewhere";
    write(elsewhere, "untouched");
    const std::string target = folder + "/module.so";
    const std::string link = folder + "/plugin.so";
    // In order: nothing there, a plain file, a link to a file, and a dangling link. The index in
    // the failure messages counts from 0 in this order.
    const std::vector<std::function<void()>> formerEntries = {
        [] {},
        [&] { write(link, "a plain file"); },
        [&] { fs::create_symlink(elsewhere, link); },
        [&] { fs::create_symlink(folder + "/gone", link); },
    };
    for (std::size_t entry = 0; entry < formerEntries.size(); ++entry)
    {
        formerEntries[entry]();
        ASSERT_EQ(0, platform::replaceLink(link, target)) << "former entry " << entry;
        EXPECT_TRUE(fs::is_symlink(link)) << "former entry " << entry;
        // The link's own text is compared, as module.so is never created: replaceLink does not
        // need its target to exist.
        EXPECT_EQ(target, fs::read_symlink(link).string()) << "former entry " << entry;
        EXPECT_EQ("untouched", read(elsewhere));
        EXPECT_TRUE(strays({"elsewhere", "plugin.so"}).empty()) << "former entry " << entry;
        // Removes the link itself, so that the next former entry finds the name free.
        fs::remove(link);
    }
}

TEST_F(FileReplaceTest, ALinkThatCannotBePutLeavesTheEntryAndNoTemporaryLink)
{
    const std::string taken = folder + "/taken";
    fs::create_directories(taken + "/inner");
    // Fails at the rename, after the temporary link was made, so replaceLink has to remove it. The
    // two calls further down fail in openTarget, before there is anything to clean up.
    EXPECT_EQ(EISDIR, platform::replaceLink(taken, "/somewhere"));
    EXPECT_TRUE(fs::is_directory(taken + "/inner"));
    EXPECT_EQ(ENOENT, platform::replaceLink(folder + "/missing/link", "/somewhere"));
    EXPECT_EQ(EISDIR, platform::replaceLink(folder + "/", "/somewhere"));
    EXPECT_TRUE(strays({"taken"}).empty());
}

TEST_F(FileReplaceTest, AMovedFileTakesTheNewNameAndReplacesAFileThere)
{
    const std::string from = folder + "/file.part";
    const std::string to = folder + "/file";
    write(from, "new");
    write(to, "old");
    ASSERT_EQ(0, platform::moveFile(from, to));
    EXPECT_EQ("new", read(to));
    EXPECT_FALSE(fs::exists(from));

    // A link is moved as a link.
    fs::create_symlink(to, from);
    // The first move left the name from free for this link. Its target is an absolute path, so it
    // still leads to the same file under its new name.
    ASSERT_EQ(0, platform::moveFile(from, folder + "/moved-link"));
    EXPECT_TRUE(fs::is_symlink(folder + "/moved-link"));
    EXPECT_EQ("new", read(to));
}

TEST_F(FileReplaceTest, AMoveThatFailsChangesNothingAndTellsWhy)
{
    const std::string file = folder + "/file";
    write(file, "kept");
    fs::create_directories(folder + "/sub/inner");
    // ENOENT covers two causes: here the source is missing, and two lines down it is the folder of
    // the new name.
    EXPECT_EQ(ENOENT, platform::moveFile(folder + "/missing", file));
    EXPECT_EQ(EISDIR, platform::moveFile(file, folder + "/sub"));
    EXPECT_EQ(ENOENT, platform::moveFile(file, folder + "/no-folder/file"));
    EXPECT_EQ("kept", read(file));
    EXPECT_TRUE(fs::is_directory(folder + "/sub/inner"));
    EXPECT_TRUE(strays({"file", "sub"}).empty());
}

TEST_F(FileReplaceTest, AMoveBetweenOpenFoldersGoesByTheirDescriptorsNotTheirPaths)
{
    fs::create_directories(folder + "/from");
    fs::create_directories(folder + "/to");
    write(folder + "/from/file.part", "new");
    write(folder + "/to/file", "old");
    // The descriptors must be opened before the renames below, as they stay bound to these folders
    // whatever their paths become.
    platform::Descriptor from(::open((folder + "/from").c_str(), O_RDONLY | O_DIRECTORY));
    platform::Descriptor to(::open((folder + "/to").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(from.get(), 0);
    ASSERT_GE(to.get(), 0);
    // The open folders moved away and others put at their paths: the descriptors still lead.
    fs::rename(folder + "/from", folder + "/from.moved");
    fs::rename(folder + "/to", folder + "/to.moved");
    fs::create_directories(folder + "/from");
    fs::create_directories(folder + "/to");

    // Had the old paths been used, the move would have looked in the new, empty "from" and failed
    // with ENOENT.
    ASSERT_EQ(0, platform::moveFileAt(from.get(), "file.part", to.get(), "file"));
    EXPECT_EQ("new", read(folder + "/to.moved/file"));
    EXPECT_FALSE(fs::exists(folder + "/from.moved/file.part"));
    EXPECT_TRUE(fs::is_empty(folder + "/to"));
    // The first move took file.part away, so repeating it fails, and the file already moved must
    // stay as it is.
    EXPECT_EQ(ENOENT, platform::moveFileAt(from.get(), "file.part", to.get(), "file"));
    EXPECT_EQ("new", read(folder + "/to.moved/file"));
}

TEST_F(FileReplaceTest, AReplaceInAnOpenFolderGoesByItsDescriptorNotItsPath)
{
    fs::create_directories(folder + "/game");
    write(folder + "/game/cache", "old");
    platform::Descriptor game(::open((folder + "/game").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(game.get(), 0);
    // The open folder moved away and a link to another folder put at its path.
    fs::rename(folder + "/game", folder + "/game.moved");
    fs::create_directories(folder + "/elsewhere");
    fs::create_directory_symlink(folder + "/elsewhere", folder + "/game");

    // Temporary file, rename and sync all go through the descriptor; by path, the new file would
    // have landed in elsewhere.
    ASSERT_EQ(0, platform::replaceFileAt(game.get(), "cache", "new"));
    EXPECT_EQ("new", read(folder + "/game.moved/cache"));
    EXPECT_TRUE(fs::is_empty(folder + "/elsewhere"));
    // These names are refused before a temporary file is made. The result is EINVAL here, where
    // replaceFile gives EISDIR for a path ending in an empty name or in dots.
    for (const char* name : {"", ".", "..", "sub/cache"})
        EXPECT_EQ(EINVAL, platform::replaceFileAt(game.get(), name, "x")) << name;
    // The whole listing is compared, so both a left-over temporary file and a missing cache would
    // show.
    EXPECT_EQ(std::vector<std::string>{"cache"}, [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder + "/game.moved"))
            names.push_back(entry.path().filename().string());
        return names;
    }());
}

// Made as the user: in the user's folder the file is the user's from its making; in a folder of
// root's the user may not write in, nothing is written and the entry there stays.
TEST_F(FileReplaceTest, AsTheUserTheFileIsTheUsersOrNotWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    platform::ReplaceOptions options;
    // uid and gid in the options stay -1, so no fchown takes place: the owner checked below can
    // come only from making the file as this user.
    options.asUser = platform::lookupUser("nobody");
    ASSERT_TRUE(options.asUser);
    const std::string own = folder + "/own";
    const std::string roots = folder + "/roots";
    ASSERT_EQ(0, ::mkdir(own.c_str(), 0755));
    ASSERT_EQ(0, ::chown(own.c_str(), options.asUser->uid, options.asUser->gid));
    // This folder stays root's, and 0755 gives others no right to write. The test's own folder is
    // opened up next, because mkdtemp makes it 0700 and the user could not pass through it to
    // either folder.
    ASSERT_EQ(0, ::mkdir(roots.c_str(), 0755));
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(0, platform::replaceFile(own + "/entry", "new", options));
    struct stat info
    {};
    ASSERT_EQ(0, ::stat((own + "/entry").c_str(), &info));
    EXPECT_EQ(options.asUser->uid, info.st_uid);
    EXPECT_EQ("new", read(own + "/entry"));
    write(roots + "/entry", "root's");
    // Making the temporary file as the user is what fails, so the rename that root could have done
    // is not reached.
    EXPECT_EQ(EACCES, platform::replaceFile(roots + "/entry", "new", options));
    EXPECT_EQ("root's", read(roots + "/entry"));
    // No temporary file of the user's was left there either.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(roots), fs::directory_iterator()));
}

} // namespace
