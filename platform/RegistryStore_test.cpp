#include "platform/RegistryStore.h"

#include "platform/testing/TestRoot.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::RegistryStore;

constexpr int kString = 1;

// The texts logged to the root logger while it is installed.
class LoggedTexts : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override { texts.push_back(message.getText()); }
    std::vector<std::string> texts;
};

// A store of the owner's in a folder of the test's, with its readers' copy where the case says.
class RegistryStoreTest : public ::testing::Test
{
protected:
    RegistryStoreTest() : _former(Poco::Logger::root().getChannel()) { Poco::Logger::root().setChannel(logged); }
    ~RegistryStoreTest() override { Poco::Logger::root().setChannel(_former); }

    std::unique_ptr<RegistryStore> store(const std::string& copyPath) const
    {
        const std::string made = folder;
        return std::make_unique<RegistryStore>(
            folder + "/HKLM.db", 0600,
            [made] {
                fs::create_directories(made);
                return 0;
            },
            copyPath);
    }

    static void write(RegistryStore& store, const std::string& text)
    {
        RegistryStore::Value value;
        value.type = kString;
        value.bytes = text;
        store.writeValue({"Config"}, "port", value);
    }

    static std::string read(RegistryStore& store)
    {
        RegistryStore::Value value;
        return store.readValue({"Config"}, "port", value) ? value.bytes : "(none)";
    }

    // The value as the copy holds it, read as another account would.
    static std::string readCopy(const std::string& copyPath)
    {
        RegistryStore reader(copyPath, 0644, [] { return 0; });
        return read(reader);
    }

    std::size_t errorsAbout(const std::string& text) const
    {
        std::size_t count = 0;
        for (const std::string& line : logged->texts)
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    platform::test::TestRoot root;
    const std::string folder = root.path() + "/registry";
    const std::string copy = folder + "/HKLM-copy.db";
    Poco::AutoPtr<LoggedTexts> logged{new LoggedTexts};

private:
    Poco::AutoPtr<Poco::Channel> _former;
};

// A copy that cannot be put (a folder at its name) is no failure of the write: the value is
// stored and reported so; the copy is put again by the next write, and by the next open that
// finds it older than the store.
TEST_F(RegistryStoreTest, ACopyThatCannotBePutFailsNoWriteAndIsPutLater)
{
    auto owner = store(copy);
    write(*owner, "1");
    ASSERT_EQ("1", readCopy(copy));
    const fs::path former = root.path() + "/former-copy.db";
    fs::copy_file(copy, former);
    fs::remove(copy);
    fs::create_directories(copy + "/in-the-way");

    EXPECT_NO_THROW(write(*owner, "2"));
    EXPECT_EQ("2", read(*owner));
    EXPECT_EQ(1u, errorsAbout("the readers' copy is not written"));
    fs::remove_all(copy);
    write(*owner, "3");
    EXPECT_EQ("3", readCopy(copy));

    // A copy left behind by a write whose copy failed, in another process: older than the store.
    fs::remove(copy);
    fs::create_directories(copy + "/in-the-way");
    write(*owner, "4");
    fs::remove_all(copy);
    fs::copy_file(former, copy);
    const struct timespec old[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, copy.c_str(), old, 0));
    owner.reset();
    EXPECT_EQ("4", read(*store(copy)));
    EXPECT_EQ("4", readCopy(copy));
}

// The owner's opens and writes do not depend on the copy: one that can never be written (its
// folder is missing) is logged at each try, and everything else works.
TEST_F(RegistryStoreTest, ACopyThatCannotBeWrittenStopsNoOpenOfTheOwners)
{
    const std::string nowhere = folder + "/missing/HKLM-copy.db";
    EXPECT_NO_THROW(write(*store(nowhere), "1"));
    auto again = store(nowhere);
    EXPECT_EQ("1", read(*again));
    EXPECT_NO_THROW(write(*again, "2"));
    EXPECT_EQ("2", read(*store(nowhere)));
    EXPECT_GE(errorsAbout("the readers' copy is not written"), 3u);
    EXPECT_FALSE(fs::exists(nowhere));
}

// Files a writer killed while writing a copy left beside the store are removed at the next open;
// nothing else in the folder is.
TEST_F(RegistryStoreTest, LeftoversOfAKilledWriterAreRemovedAtTheNextOpen)
{
    write(*store(copy), "1");
    const std::vector<std::string> leftovers{".HKLM.db-new-a1B2c3", ".HKLM.db-new-XXXXXX"};
    const std::vector<std::string> others{".HKLM.db-new-a1B2c", ".HKU.db-new-a1B2c3", "HKLM.db-new-a1B2c3"};
    for (const std::string& name : leftovers)
        std::ofstream(folder + "/" + name) << "half a copy";
    for (const std::string& name : others)
        std::ofstream(folder + "/" + name) << "not the store's";
    fs::create_directory(folder + "/.HKLM.db-new-folder");

    EXPECT_EQ("1", read(*store(copy)));
    for (const std::string& name : leftovers)
        EXPECT_FALSE(fs::exists(folder + "/" + name)) << name;
    for (const std::string& name : others)
        EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;
    EXPECT_TRUE(fs::is_directory(folder + "/.HKLM.db-new-folder"));
}

} // namespace
