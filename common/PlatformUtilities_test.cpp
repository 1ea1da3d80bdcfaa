/*
 * Checks error texts, folders, registry values and the signature verdict. Tests that touch
 * folders, files or the registry use a fixture holding a TestMachineRoot and prepare their input
 * before calling the function. Error codes and registry values are tables; a registry row carries
 * the function that writes its values. Where log lines matter, a LogCapture is created before the
 * call that logs.
 */
#include "common/PlatformUtilities.h"
#include "common/Utilities.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/SpecialFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

// Must match the path the readers use. If they differed, the rows that expect a port would fail,
// while those that expect the defaults would still pass.
const char kConfigKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config";

// The prefix is everything before the system's own text, which the test appends itself.
struct SystemErrorCase
{
    const char* what;
    std::uint32_t code;
    const char* prefix;
};

class FormatSystemErrorTest : public ::testing::TestWithParam<SystemErrorCase>
{};

TEST_P(FormatSystemErrorTest, NamesTheCallTheUnsignedCodeAndTheTrimmedText)
{
    const std::string text = common::formatSystemError(GetParam().what, GetParam().code);
    // The system text is asked for and not spelled out, so this checks only what formatSystemError
    // puts around it.
    EXPECT_EQ(GetParam().prefix + common::getSystemErrorText(GetParam().code), text);
    EXPECT_EQ(text, common::formatSystemError(GetParam().what, GetParam().code));

    // Set directly before the call, because another system call in between could replace it.
    platform::setLastError(GetParam().code);
    EXPECT_EQ(text, common::formatLastError(GetParam().what));
}

// The third code does not fit a signed 32-bit number: printed as signed it would read -2147024891,
// so this row proves the unsigned form.
INSTANTIATE_TEST_SUITE_P(Codes, FormatSystemErrorTest,
                         ::testing::Values(SystemErrorCase{"CreateFileW", 2, "CreateFileW failed with code: 2, desc: "},
                                           SystemErrorCase{"MoveFileExW", 5, "MoveFileExW failed with code: 5, desc: "},
                                           SystemErrorCase{"CoCreateInstance", 0x80070005u,
                                                           "CoCreateInstance failed with code: 2147942405, desc: "}));

// Spelling out the texts proves the trimming, which FormatSystemErrorTest cannot see because both
// of its sides come from getSystemErrorText.
TEST(SystemErrorText, IsTheSystemTextWithoutItsLineBreak)
{
    EXPECT_EQ("The system cannot find the file specified.", common::getSystemErrorText(2));
    platform::setLastError(5);
    EXPECT_EQ("Access is denied.", common::getLastErrorText());
}

class MachineTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so each test and each table row gets
    // its own root, which lives until the test body has ended.
    TestMachineRoot root;
};

// The same folder is given first without and then with its final backslash: one must be added in
// the first case and none in the second.
TEST_F(MachineTest, TempDirAlwaysEndsInABackslash)
{
    ::setenv("ZELVO_TEMP", root.tempWindows().c_str(), 1);
    EXPECT_EQ(root.tempWindows() + "\\", common::getTempDir());
    ::setenv("ZELVO_TEMP", (root.tempWindows() + "\\").c_str(), 1);
    EXPECT_EQ(root.tempWindows() + "\\", common::getTempDir());
}

TEST_F(MachineTest, FolderPathOfAnUnknownIdIsEmptyAfterAWarning)
{
    LogCapture capture;
    EXPECT_EQ(L"", common::getFolderPathW(0x7f));
    // Comparing the whole list also proves that the failure is logged exactly once.
    EXPECT_EQ(std::vector<std::string>{common::formatSystemError("SHGetFolderPath", 0x80070057u)},
              capture.texts(Poco::Message::PRIO_WARNING));
}

TEST_F(MachineTest, ProgramFilesIsAFolderOnTheSystemDrive)
{
    const std::string folder = common::getProgramFilesDir();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ("C:\\", folder.substr(0, 3));
    // Holds only when the first choice, the folder for 32-bit programs, was found, so it also
    // shows that the fallback was not needed.
    EXPECT_EQ(common::toWide(folder), common::getFolderPathW(platform::CSIDL_PROGRAM_FILESX86));
}

// The write function gets the opened Config key and runs before both values are read; port and
// autoUpdating are what the readers must then return.
struct RegistryCase
{
    const char* name;
    std::function<void(platform::RegistryKey&)> write;
    int port;
    bool autoUpdating;
};

// Takes WithParamInterface and not TestWithParam, because MachineTest already derives from
// ::testing::Test and a second Test base would be ambiguous.
class ConfigValuesTest : public MachineTest, public ::testing::WithParamInterface<RegistryCase>
{};

TEST_P(ConfigValuesTest, AreReadWithTheirDefaults)
{
    platform::RegistryKey key(kConfigKey);
    GetParam().write(key);
    EXPECT_EQ(GetParam().port, common::readServicePort());
    EXPECT_EQ(GetParam().autoUpdating, common::readAutoUpdating());
}

// The same two results are reached from numbers, decimal text and hexadecimal text. The other rows
// show that a missing value, a stored zero and an unusable text all give 0 and false.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigValuesTest,
    ::testing::Values(RegistryCase{"NoKey", [](platform::RegistryKey&) {}, 0, false},
                      RegistryCase{"Numbers",
                                   [](platform::RegistryKey& key) {
                                       key.setInt("port", 44263);
                                       key.setInt("auto_updating", 1);
                                   },
                                   44263, true},
                      RegistryCase{"DecimalText",
                                   [](platform::RegistryKey& key) {
                                       key.setString("port", "44263");
                                       key.setString("auto_updating", "yes");
                                   },
                                   44263, true},
                      RegistryCase{"HexadecimalText",
                                   [](platform::RegistryKey& key) {
                                       // 0xACE7 is 40960 + 3072 + 224 + 7 = 44263, the port of the
                                       // rows above. "On" with a capital shows that case does not
                                       // matter.
                                       key.setString("port", "0xACE7");
                                       key.setString("auto_updating", "On");
                                   },
                                   44263, true},
                      RegistryCase{"Zero",
                                   [](platform::RegistryKey& key) {
                                       key.setInt("port", 0);
                                       key.setInt("auto_updating", 0);
                                   },
                                   0, false},
                      RegistryCase{"NotNumbers",
                                   [](platform::RegistryKey& key) {
                                       // Neither text can be converted, and the readers must
                                       // answer with their defaults and not throw.
                                       key.setString("port", "service");
                                       key.setString("auto_updating", "maybe");
                                   },
                                   0, false},
                      RegistryCase{"OtherValuesOnly",
                                   [](platform::RegistryKey& key) { key.setString("ignore_domain", "x"); }, 0, false}),
    [](const ::testing::TestParamInfo<RegistryCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(MachineTest, AnUnsignedFileIsNotTrusted)
{
    const std::string file = root.tempWindows() + "\\setup.exe";
    // Plain text carries no signature, whatever the file's extension says.
    Utilities::writeFile(file, "program bytes");
    LogCapture capture;
    EXPECT_FALSE(common::verifyFileSignature(file));
    // The exact text shows that the file was recognized as unsigned and did not end in the
    // "unknown error" branch, which also returns false.
    EXPECT_EQ(std::vector<std::string>{"The file \"" + file + "\" is not signed."},
              capture.texts(Poco::Message::PRIO_ERROR));
}

} // namespace
