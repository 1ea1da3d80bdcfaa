/*
 * Turns the results of platform calls into plain values: texts for error codes, folder paths, a
 * yes-or-no signature verdict and registry values with defaults. The error functions build on one
 * another down to getSystemErrorText, and the folder lookup uses them for its warning. Nothing is
 * kept between calls; the registry readers open the key anew each time, so a changed value is seen
 * by the next call.
 */
#include "common/PlatformUtilities.h"

#include "common/Log.h"
#include "platform/LastError.h"
#include "platform/RegistryConfiguration.h"
#include "platform/SpecialFolders.h"
#include "platform/SystemMessages.h"
#include "platform/Trust.h"

#include <Poco/AutoPtr.h>
#include <Poco/Format.h>
#include <Poco/String.h>

namespace common {
namespace {

// The tests write under their own copy of this path, so the two must change together.
const char kConfigKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config";

// Where long has 64 bits, a negative status would be sign-extended; narrowing it first makes -1
// print as ffffffff and not as sixteen digits.
std::string hex(long status)
{
    return Poco::format("%lx", static_cast<unsigned long>(static_cast<std::uint32_t>(status)));
}

// The outcome of a signature check: the verdict and the line it leaves in the log.
struct TrustOutcome
{
    bool trusted;
    Poco::Message::Priority priority;
    std::string text;
};

// Call it right after the check that gave the status, on the same thread, because one case also
// reads the last error.
TrustOutcome describeTrust(long status, const std::string& path)
{
    switch (status)
    {
    case platform::TRUST_SUCCESS:
        return {true, Poco::Message::PRIO_INFORMATION,
                "The file \"" + path + "\" is signed and the signature is verified."};
    case platform::TRUST_E_NOSIGNATURE:
    {
        // The last error separates a file without a signature from a check that failed for another
        // reason. Only the text differs: the verdict is false either way.
        const long lastError = static_cast<long>(platform::getLastError());
        if (lastError == platform::TRUST_E_NOSIGNATURE || lastError == platform::TRUST_E_SUBJECT_FORM_UNKNOWN
            || lastError == platform::TRUST_E_PROVIDER_UNKNOWN)
            return {false, Poco::Message::PRIO_ERROR, "The file \"" + path + "\" is not signed."};
        return {false, Poco::Message::PRIO_ERROR,
                "An unknown error occurred trying to verify the signature of the \"" + path + "\" file."};
    }
    case platform::TRUST_E_EXPLICIT_DISTRUST:
        return {false, Poco::Message::PRIO_ERROR, "The signature is present, but specifically disallowed."};
    case platform::TRUST_E_SUBJECT_NOT_TRUSTED:
        return {false, Poco::Message::PRIO_ERROR, "The signature is present, but not trusted."};
    case platform::CRYPT_E_SECURITY_SETTINGS:
        return {false, Poco::Message::PRIO_ERROR,
                "CRYPT_E_SECURITY_SETTINGS - The hash representing the subject or the publisher wasn't "
                "explicitly trusted by the admin and admin policy has disabled user trust. No signature, "
                "publisher or timestamp errors."};
    // A status with no text of its own counts as not trusted.
    default:
        return {false, Poco::Message::PRIO_ERROR, "Error is: 0x" + hex(status) + "."};
    }
}

} // namespace

std::string getSystemErrorText(std::uint32_t code)
{
    // System messages end in a line break, which would split a log line.
    return Poco::trim(platform::formatMessage(code));
}

std::string getLastErrorText()
{
    return getSystemErrorText(platform::getLastError());
}

std::string formatSystemError(const std::string& what, std::uint32_t code)
{
    return what + " failed with code: " + std::to_string(code) + ", desc: " + getSystemErrorText(code);
}

std::string formatLastError(const std::string& what)
{
    // The code is read before the text is looked up, as the lookup may change the last error.
    return formatSystemError(what, platform::getLastError());
}

std::wstring getFolderPathW(int csidl, void* /*token*/)
{
    try
    {
        std::string path;
        const long result = platform::getFolderPath(csidl, path);
        if (result == platform::S_OK_RESULT)
            return toWide(path);
        // The cast gives the unsigned decimal form: 0x80070057 is logged as 2147942487, not as a
        // negative number.
        LOG_WARNING(Poco::Logger::root(), formatSystemError("SHGetFolderPath", static_cast<std::uint32_t>(result)));
    }
    catch (...)
    {
        reportLogFailure();
    }
    return std::wstring();
}

std::string getFolderPath(int csidl, void* token)
{
    return toUtf8(getFolderPathW(csidl, token));
}

std::string getProgramFilesDir()
{
    std::string folder = getFolderPath(platform::CSIDL_PROGRAM_FILESX86);
    // An empty path stands for any failed lookup, such as on a system without a separate 32-bit
    // folder.
    if (folder.empty())
        folder = getFolderPath(platform::CSIDL_PROGRAM_FILES);
    return folder;
}

std::string getTempDir()
{
    std::string temp = platform::getTempPath();
    // The empty check must come first: back() needs a character, and "" must not become "\".
    if (!temp.empty() && temp.back() != '\\')
        temp += '\\';
    return temp;
}

bool verifyFileSignature(const std::string& path)
{
    const long status = platform::winVerifyTrust(path);
    // The status is described before anything is logged, since logging could replace the last
    // error.
    const TrustOutcome outcome = describeTrust(status, path);
    ZELVO_LOG_GUARDED(Poco::Logger::root(), outcome.priority, outcome.text);
    return outcome.trusted;
}

int readServicePort()
{
    try
    {
        Poco::AutoPtr<platform::RegistryConfiguration> config(new platform::RegistryConfiguration(kConfigKey, true));
        return config->getInt("port", 0);
    }
    catch (...)
    {
        // Callers cannot tell a missing key from an unreadable value; both read as no running
        // service.
        return 0;
    }
}

bool readAutoUpdating()
{
    try
    {
        Poco::AutoPtr<platform::RegistryConfiguration> config(new platform::RegistryConfiguration(kConfigKey, true));
        return config->getBool("auto_updating", false);
    }
    catch (...)
    {
        return false;
    }
}

} // namespace common
