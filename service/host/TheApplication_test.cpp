/*
 * Checks how command lines turn into a mode or a refusal, and how configuration values are masked
 * for the log. The option tests call only init, which runs the handlers but not main, so no
 * logging setup, lock or service manager is involved. Tables of cases feed the parameterized
 * tests, and a new case needs only a new row.
 */
#include "service/host/TheApplication.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One command line without its program name, and the expected outcome. In refused rows the mode is
// not looked at, so the ServiceMode there merely fills the field.
struct OptionsCase
{
    const char* name;
    std::vector<std::string> arguments;
    service::TheApplication::Mode mode; // when accepted
    const char* refusal;                // nullptr: accepted
};

class OptionsTest : public ::testing::TestWithParam<OptionsCase>
{};

TEST_P(OptionsTest, ChooseOneModeOrAreRefused)
{
    // The application is reference counted, so AutoPtr owns it. The framework accepts one
    // Application at a time, which is why each case creates its own and releases it at the end.
    Poco::AutoPtr<service::TheApplication> application(new service::TheApplication);
    // init takes the first element as the program's path and parses only what follows.
    std::vector<std::string> arguments{"/opt/zelvo/zelvo-service"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    if (GetParam().refusal)
    {
        try
        {
            application->init(arguments);
            // Reached only if init accepted a line that should have been refused.
            FAIL() << "accepted";
        }
        catch (const std::logic_error& e)
        {
            EXPECT_STREQ(GetParam().refusal, e.what());
        }
        return;
    }
    application->init(arguments);
    EXPECT_EQ(GetParam().mode, application->mode());
}

using Mode = service::TheApplication::Mode;

// Both orders of -i with -h expect help, since help bypasses the check for a single mode.
// ConsoleTwice shows that repeating the same mode is refused as well, and the refusal names the
// later option. Row names become part of the test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, OptionsTest,
    ::testing::Values(
        OptionsCase{"None", {}, Mode::ServiceMode, nullptr}, OptionsCase{"Console", {"-c"}, Mode::ConsoleMode, nullptr},
        OptionsCase{"LongInstall", {"--install"}, Mode::InstallMode, nullptr},
        OptionsCase{"StartWithEnvironment", {"-s", "-e=test"}, Mode::StartMode, nullptr},
        OptionsCase{"Stop", {"-k"}, Mode::StopMode, nullptr},
        OptionsCase{"InstallThenHelp", {"-i", "-h"}, Mode::HelpMode, nullptr},
        OptionsCase{"HelpThenInstall", {"-h", "-i"}, Mode::HelpMode, nullptr},
        OptionsCase{"InstallThenUninstall",
                    {"-i", "-u"},
                    Mode::ServiceMode,
                    "Uninstall option cannot be combined with other ones."},
        OptionsCase{
            "ConsoleTwice", {"-c", "-c"}, Mode::ServiceMode, "Console option cannot be combined with other ones."},
        OptionsCase{
            "StartThenStop", {"-s", "-k"}, Mode::ServiceMode, "Stop option cannot be combined with other ones."},
        OptionsCase{"UninstallThenInstall",
                    {"-u", "--install"},
                    Mode::ServiceMode,
                    "Install option cannot be combined with other ones."},
        OptionsCase{
            "StopThenStart", {"-k", "-s"}, Mode::ServiceMode, "Start option cannot be combined with other ones."}),
    [](const auto& paramInfo) { return paramInfo.param.name; });

// "-x" is not defined and "-e" lacks its mandatory argument. Both are rejected by the parser
// before a handler runs, hence Poco::Exception here and not the logic_error of conflicting modes.
TEST(OptionsErrorTest, UnknownOptionsAndMissingArgumentsAreTheFrameworksErrors)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"zelvo-service", "-x"}, std::vector<std::string>{"zelvo-service", "-e"}})
    {
        // Created inside the loop so that the first application is destroyed before the second is
        // constructed.
        Poco::AutoPtr<service::TheApplication> application(new service::TheApplication);
        EXPECT_THROW(application->init(arguments), Poco::Exception) << arguments[1];
    }
}

// The short and long forms share one handler and one key, so "two" replaces "one".
TEST(OptionsErrorTest, TheLastEnvironmentWins)
{
    Poco::AutoPtr<service::TheApplication> application(new service::TheApplication);
    application->init(std::vector<std::string>{"zelvo-service", "-e=one", "--env=two"});
    EXPECT_EQ("two", application->config().getString("environment"));
}

struct MaskCase
{
    const char* key;
    const char* value;
    const char* logged;
};

class MaskedConfigurationValueTest : public ::testing::TestWithParam<MaskCase>
{};

TEST_P(MaskedConfigurationValueTest, HidesSecretsByKeyOrInsideTheValue)
{
    // The function returns a std::string, so this compares text and not pointers.
    EXPECT_EQ(GetParam().logged, service::maskedConfigurationValue(GetParam().key, GetParam().value));
}

// The first four rows are hidden because of their key, one of them in capitals. The
// "launch.arguments" row has a plain key and loses only the password inside its value. The port
// and the registry path must come through unchanged, backslashes included.
INSTANTIATE_TEST_SUITE_P(Keys, MaskedConfigurationValueTest,
                         ::testing::Values(MaskCase{"notifications.password", "hunter2", "********"},
                                           MaskCase{"security.privateKey.passphrase", "qrmbvol", "********"},
                                           MaskCase{"notifications.accessToken", "abc", "********"},
                                           MaskCase{"auth.client.SECRET", "s", "********"},
                                           MaskCase{"mainServer.port", "44263", "44263"},
                                           MaskCase{"launch.arguments", "--password=x game", "--password=* game"},
                                           MaskCase{"settings.registry.root", "HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo",
                                                    "HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo"}));

} // namespace
