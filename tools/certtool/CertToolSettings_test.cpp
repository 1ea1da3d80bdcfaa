/*
 * Checks how the settings are put together from real properties files in a temporary tree: which
 * file wins for a key, and what remains when no file exists. Each test builds the program folder,
 * calls CertToolSettings::load() on it and compares the resulting host paths and programs.
 */
#include "tools/certtool/CertToolSettings.h"

#include "platform/testing/TestRoot.h"
#include "tools/certtool/testing/WriteText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using certtooltest::writeText;

} // namespace

// The tool takes the bridge's CA from where the service's own properties put it (its override
// one folder up winning), and its own settings file wins over both.
TEST(CertToolSettings, ReadsTheServicesPropertiesAndItsOwnFileWins)
{
    platform::test::TestRoot root;
    const std::string program = root.path() + "/install/bin";
    fs::create_directories(program);
    // The C++ literal halves the backslashes once and the properties parser once more, so four
    // here become the single one in C:\ProgramData.
    writeText(program + "/zelvo-service.properties",
              "WsHTTPSServer.certificateFolder = C:\\\\ProgramData\\\\zelvo\\\\Bridge\n"
              "WsHTTPSServer.caCertificate = C:\\\\ProgramData\\\\zelvo\\\\service-ca.pem\n"
              "certtool.webDomain = service.test\n"
              "certtool.certutil = /opt/service/certutil\n");
    // Only caCertificate is overridden, so certificateFolder must still come from the program
    // folder's file: layers merge key by key, not file by file.
    writeText(root.path() + "/install/zelvo-service.properties",
              "WsHTTPSServer.caCertificate = C:\\\\ProgramData\\\\zelvo\\\\override-ca.pem\n");
    writeText(program + "/zelvo-cert-tool.properties", "certtool.webDomain = tool.test\n"
                                                       "certtool.updateProgram = /opt/tool/update\n");

    const CertToolSettings settings = CertToolSettings::load(program);

    EXPECT_EQ(program + "/utilities", settings.utilitiesFolder);
    EXPECT_EQ(root.driveC() + "/ProgramData/zelvo/Bridge", settings.bridgeCertificateFolder);
    EXPECT_EQ(root.driveC() + "/ProgramData/zelvo/override-ca.pem", settings.bridgeCaCertificate);
    // webDomain is set in two files and the tool's wins; updateProgram and certutil are each set
    // in one, and the store folder in none, so it keeps its default.
    EXPECT_EQ("tool.test", settings.webDomain);
    EXPECT_EQ("/opt/tool/update", settings.updateProgram);
    EXPECT_EQ("/opt/service/certutil", settings.certutil);
    EXPECT_EQ("/usr/local/share/ca-certificates", settings.systemCertificateFolder);
}

// The program folder exists but is empty, so no layer is added and every value checked is a
// default.
TEST(CertToolSettings, WithoutPropertiesTheBridgesDefaultsAndDebiansPrograms)
{
    platform::test::TestRoot root;
    fs::create_directories(root.path() + "/bin");

    const CertToolSettings settings = CertToolSettings::load(root.path() + "/bin");

    EXPECT_EQ(root.driveC() + "/ProgramData/zelvo/WebBridge", settings.bridgeCertificateFolder);
    EXPECT_EQ(root.driveC() + "/ProgramData/zelvo/zelvo-ca.pem", settings.bridgeCaCertificate);
    EXPECT_EQ("/usr/sbin/update-ca-certificates", settings.updateProgram);
    EXPECT_EQ("/usr/bin/certutil", settings.certutil);
    EXPECT_EQ("zelvo.com", settings.webDomain);
}
