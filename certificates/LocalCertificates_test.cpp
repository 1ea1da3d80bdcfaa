#include "certificates/LocalCertificates.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

int modeOf(const std::string& path)
{
    struct stat info
    {};
    ::stat(path.c_str(), &info);
    return static_cast<int>(info.st_mode & 07777);
}

class LocalCertificatesTest : public ::testing::Test
{
protected:
    testsupport::TempFolder temp;
    std::string folder = temp.path() + "/private/web";
    std::string caPath = temp.path() + "/public/zelvo-ca.pem";
    certificates::LocalCertificates certificates{folder, caPath};
    Poco::Logger& logger = Poco::Logger::get("LocalCertificatesTest");

    testsupport::ProgramResult openssl(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{"/usr/bin/openssl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testsupport::runProgram(argv, temp.path());
    }
};

TEST_F(LocalCertificatesTest, FirstStartMakesAServerCertificateFor127001ThatOnlyItsCaVerifies)
{
    certificates.ensure(logger);
    const auto good = openssl({"verify", "-CAfile", caPath, "-verify_ip", "127.0.0.1", "-purpose", "sslserver",
                               certificates.certificatePath()});
    EXPECT_EQ(0, good.status) << good.output << good.errors;
    const auto otherHost =
        openssl({"verify", "-CAfile", caPath, "-verify_ip", "10.0.0.1", certificates.certificatePath()});
    EXPECT_NE(0, otherHost.status);
}

TEST_F(LocalCertificatesTest, TheCaIsConstrainedToLoopbackWithPathLengthZero)
{
    certificates.ensure(logger);
    const auto text = openssl({"x509", "-in", caPath, "-noout", "-ext", "basicConstraints,nameConstraints"});
    ASSERT_EQ(0, text.status) << text.errors;
    EXPECT_NE(std::string::npos, text.output.find("CA:TRUE, pathlen:0")) << text.output;
    EXPECT_NE(std::string::npos, text.output.find("IP:127.0.0.1/255.255.255.255")) << text.output;
    EXPECT_NE(std::string::npos, text.output.find("DNS:localhost")) << text.output;
}

TEST_F(LocalCertificatesTest, KeepsTheServerKeyPrivateAndNoCaKey)
{
    const auto identity = certificates.ensure(logger);
    EXPECT_EQ(0700, modeOf(folder));
    EXPECT_EQ(0600, modeOf(certificates.keyPath()));
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
        if (entry.is_regular_file())
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"ca.pem", "server.key", "server.pem", "zelvo-ca.pem"}), names);
    for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
    {
        if (!entry.is_regular_file() || entry.path() == certificates.keyPath())
            continue;
        std::ifstream in(entry.path());
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::string::npos, content.find("PRIVATE KEY")) << entry.path();
    }
}

TEST_F(LocalCertificatesTest, LaterStartsKeepTheIdentityAndRestoreAMissingCaFile)
{
    const auto first = certificates.ensure(logger);
    fs::remove(caPath);
    const auto second = certificates.ensure(logger);
    EXPECT_EQ(first.certificatePem, second.certificatePem);
    EXPECT_EQ(first.keyPem, second.keyPem);
    EXPECT_TRUE(fs::exists(caPath));
}

TEST_F(LocalCertificatesTest, ABrokenKeyFileGivesANewIdentity)
{
    const auto first = certificates.ensure(logger);
    std::ofstream(certificates.keyPath(), std::ios::trunc) << "garbage";
    const auto second = certificates.ensure(logger);
    EXPECT_NE(first.certificatePem, second.certificatePem);
    EXPECT_TRUE(certificates::LocalCertificates::usable(second, 30));
}

TEST(LocalCertificatesUsableTest, RefusesAKeyOfAnotherIdentity)
{
    auto identity = certificates::LocalCertificates::create();
    EXPECT_TRUE(certificates::LocalCertificates::usable(identity, 30));
    identity.keyPem = certificates::LocalCertificates::create().keyPem;
    EXPECT_FALSE(certificates::LocalCertificates::usable(identity, 30));
}

} // namespace
