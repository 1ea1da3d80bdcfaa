#include "platform/DataProtection.h"

#include "platform/LastError.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

class DataProtectionTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;

    static std::string protect(const std::string& plain)
    {
        std::string blob;
        EXPECT_TRUE(platform::protectData(plain, blob));
        return blob;
    }
};

TEST_F(DataProtectionTest, RoundTripsAnyBytesUnderAPrivateMachineKey)
{
    const std::string plain = std::string("-----BEGIN RSA PRIVATE KEY-----\n\0\x01\xff", 36);
    const std::string blob = protect(plain);
    EXPECT_EQ(std::string::npos, blob.find("BEGIN RSA"));
    std::string back;
    ASSERT_TRUE(platform::unprotectData(blob, back));
    EXPECT_EQ(plain, back);

    struct stat status
    {};
    ASSERT_EQ(0, ::stat(platform::machineKeyPath().c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);
    EXPECT_EQ(32, status.st_size);
}

TEST_F(DataProtectionTest, TheSamePlainTextGivesDifferentBlobs)
{
    EXPECT_NE(protect("same"), protect("same"));
}

TEST_F(DataProtectionTest, AChangeInAnyByteIsRefused)
{
    const std::string blob = protect("secret text");
    for (std::size_t i = 0; i < blob.size(); ++i)
    {
        std::string damaged = blob;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        std::string out = "untouched";
        EXPECT_FALSE(platform::unprotectData(damaged, out)) << "byte " << i;
        EXPECT_EQ(13u, platform::getLastError());
        EXPECT_EQ("untouched", out);
    }
    std::string out;
    EXPECT_FALSE(platform::unprotectData(blob.substr(0, 20), out));
    EXPECT_FALSE(platform::unprotectData("", out));
}

TEST_F(DataProtectionTest, ABlobOfAnotherMachineDoesNotUnprotect)
{
    const std::string blob = protect("made elsewhere");
    std::filesystem::remove(platform::machineKeyPath());
    std::string out;
    EXPECT_FALSE(platform::unprotectData(blob, out));
    EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, platform::getLastError());
    protect("a new key now");
    EXPECT_FALSE(platform::unprotectData(blob, out));
    EXPECT_EQ(13u, platform::getLastError());
}

TEST_F(DataProtectionTest, AKeyFileOthersCanReadIsNotUsed)
{
    const std::string blob = protect("private");
    ::chmod(platform::machineKeyPath().c_str(), 0644);
    std::string out;
    EXPECT_FALSE(platform::unprotectData(blob, out));
    EXPECT_EQ(platform::ERROR_ACCESS_DENIED, platform::getLastError());
    EXPECT_FALSE(platform::protectData("x", out));
}

TEST_F(DataProtectionTest, ThreadsMakingTheKeyAtOnceShareOne)
{
    std::vector<std::string> blobs(4);
    std::vector<std::thread> threads;
    for (auto& blob : blobs)
        threads.emplace_back([&blob] { platform::protectData("shared", blob); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& blob : blobs)
    {
        std::string out;
        EXPECT_TRUE(platform::unprotectData(blob, out));
        EXPECT_EQ("shared", out);
    }
}

} // namespace
