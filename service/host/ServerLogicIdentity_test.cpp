/*
 * Starts ServerLogic on a test registry and checks what the start leaves behind: the GUID, the
 * protected key, the public key and the log lines. A restart is played by letting one object go
 * and building another on the same controller, so whatever the second knows of the first came
 * through the registry. Several tests change the stored blob, the machine key file or the pass
 * phrase between or before starts, to lead loadSecurityKeys down one particular branch. The log
 * capture is set up right before the start under test, so that lines of earlier starts are not
 * counted.
 */
#include "service/host/ServerLogic.h"

#include "common/testing/LogCapture.h"
#include "platform/DataProtection.h"
#include "platform/Registry.h"
#include "service/host/testing/HostTestSupport.h"
#include "service/settings/RegistrySettings.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/RSAKey.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace {

using namespace hosttest;

// Must name the same key as storeProtectedKey builds from the settings' registry root, or the
// tests would look at the wrong place.
const std::string kServiceKey = std::string(kRegistryRoot) + "\\zelvoservice";

// The order of the members matters: the controller is built from the environment's configuration,
// so the environment has to be declared first and is destroyed last.
class IdentityTest : public ::testing::Test
{
protected:
    ServiceEnvironment environment;
    service::Controller controller{environment.configuration.get(), true};
    setting::RegistrySettings settings{kRegistryRoot};

    std::unique_ptr<service::ServerLogic> start() { return std::make_unique<service::ServerLogic>(&controller); }

    // The blob as stored, still protected; a test that needs the PEM text passes it through
    // platform::unprotectData.
    std::vector<char> storedKey() const
    {
        platform::RegistryKey key(kServiceKey, true);
        return key.getBinary("privateKey");
    }
    bool keyStored() const { return platform::RegistryKey(kServiceKey, true).exists("privateKey"); }

    // Joins both halves, so that one string comparison tells whether two starts hold the same key
    // pair. The ";" cannot occur in Base64.
    static std::string publicKey(const service::ServerLogic& logic)
    {
        return logic.publicModulusBase64() + ";" + logic.publicExponentBase64();
    }
};

TEST_F(IdentityTest, TheFirstStartMakesAGuidAndAProtectedKeyPair)
{
    LogCapture log(Poco::Logger::get("service.logic"));
    auto logic = start();
    // The "4" opening the third group is the version digit of a random UUID; the braces and lower
    // case are the form loadApplicationGuid gives.
    EXPECT_TRUE(std::regex_match(logic->applicationGuid(),
                                 std::regex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\})")))
        << logic->applicationGuid();
    EXPECT_EQ(logic->applicationGuid(), settings.getString("zelvoservice.appId", ""));

    ASSERT_EQ(platform::RegistryKey::REGT_BINARY, platform::RegistryKey(kServiceKey, true).type("privateKey"));
    const std::vector<char> blob = storedKey();
    const std::string stored(blob.begin(), blob.end());
    // Two layers are checked: the stored bytes show no PEM header, and the PEM text found after
    // unprotecting is itself still encrypted under the pass phrase.
    EXPECT_EQ(std::string::npos, stored.find("PRIVATE KEY"));
    std::string pem;
    ASSERT_TRUE(platform::unprotectData(stored, pem));
    EXPECT_NE(std::string::npos, pem.find("ENCRYPTED"));

    const auto infos = log.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), "Security keys are CREATED"));
    EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), "Application GUID: " + logic->applicationGuid()));
    // A missing key is the normal case of a first start, so it must not be reported as a warning
    // or an error.
    EXPECT_TRUE(log.texts(Poco::Message::PRIO_WARNING).empty());
    EXPECT_TRUE(log.texts(Poco::Message::PRIO_ERROR).empty());
}

TEST_F(IdentityTest, TheNextStartLoadsTheSameIdentity)
{
    std::string guid;
    std::string key;
    {
        auto first = start();
        guid = first->applicationGuid();
        key = publicKey(*first);
    }
    LogCapture log(Poco::Logger::get("service.logic"));
    auto second = start();
    EXPECT_EQ(guid, second->applicationGuid());
    EXPECT_EQ(key, publicKey(*second));
    const auto infos = log.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), "Security keys are LOADED"));
}

// The protected key is random bytes; a "${" in them without a closing brace must not read
// as a settings reference, or the next start throws the key away and makes a new one.
TEST_F(IdentityTest, AStoredKeyWhoseBytesLookLikeAReferenceLoadsUnchanged)
{
    std::string key;
    std::string pem;
    {
        auto first = start();
        key = publicKey(*first);
        const std::vector<char> blob = storedKey();
        ASSERT_TRUE(platform::unprotectData(std::string(blob.begin(), blob.end()), pem));
    }
    std::string blob;
    // Protecting the same PEM again gives other bytes, so the loop draws until a blob holds "${"
    // with no "}" after it. Two given random bytes form "${" only once in 65536, hence the
    // generous limit.
    for (int attempt = 0; attempt < 1000000; ++attempt)
    {
        ASSERT_TRUE(platform::protectData(pem, blob));
        const std::size_t reference = blob.find("${");
        if (reference != std::string::npos && blob.find('}', reference) == std::string::npos)
            break;
        // An unsuitable blob is dropped, so that running out of attempts leaves it empty and fails
        // the check below.
        blob.clear();
    }
    ASSERT_FALSE(blob.empty()) << "no protected blob with an unclosed reference came up";
    platform::RegistryKey(kServiceKey).setBinary("privateKey", std::vector<char>(blob.begin(), blob.end()));

    LogCapture log(Poco::Logger::get("service.logic"));
    auto second = start();
    EXPECT_EQ(key, publicKey(*second));
    const auto infos = log.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), "Security keys are LOADED"));
    // Also shows that the second start did not store a new key over this one.
    EXPECT_EQ(blob, second->storedProtectedKey());
}

TEST_F(IdentityTest, ThePublicKeyIsBase64OfAThousandTwentyFourBitModulusAndExponentThree)
{
    auto logic = start();
    const std::string modulus = logic->publicModulusBase64();
    // 128 bytes make 172 Base64 characters, and two CRLF breaks bring them to 176. The first break
    // is at 72, the second at 72 + 2 + 72 = 146, and 28 characters follow it.
    ASSERT_EQ(176u, modulus.size()) << modulus;
    EXPECT_EQ("\r\n", modulus.substr(72, 2));
    EXPECT_EQ("\r\n", modulus.substr(146, 2));
    // The exponent 3 is the single byte 0x03, which Base64 pads to four characters.
    EXPECT_EQ("Aw==", logic->publicExponentBase64());
}

struct GuidCase
{
    const char* stored;
    const char* expected; // nullptr: a new random one replaces it
};

class StoredGuidTest : public IdentityTest, public ::testing::WithParamInterface<GuidCase>
{};

// The GUID is stored before the start, since it is read while ServerLogic is built.
TEST_P(StoredGuidTest, IsAcceptedInAnyFormOrReplaced)
{
    settings.setString("zelvoservice.appId", GetParam().stored);
    auto logic = start();
    if (GetParam().expected)
    {
        EXPECT_EQ(GetParam().expected, logic->applicationGuid());
        // Normalising must not write back: the stored text keeps its own case and braces.
        EXPECT_EQ(GetParam().stored, settings.getString("zelvoservice.appId", ""));
    }
    else
    {
        EXPECT_NE(GetParam().stored, logic->applicationGuid());
        // 36 characters of the UUID and two braces.
        EXPECT_EQ(38u, logic->applicationGuid().size());
        EXPECT_EQ(logic->applicationGuid(), settings.getString("zelvoservice.appId", ""));
    }
}

// The first three cases are one GUID in different spellings, with one normal form. The all-zero
// GUID parses well and is refused only by the isNull check, whereas the last text already fails
// the parse.
INSTANTIATE_TEST_SUITE_P(
    Guids, StoredGuidTest,
    ::testing::Values(GuidCase{"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
                      GuidCase{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
                      GuidCase{"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
                      GuidCase{"{00000000-0000-0000-0000-000000000000}", nullptr}, GuidCase{"not a guid", nullptr}));

TEST_F(IdentityTest, AKeyProtectedOnAnotherMachineIsReplaced)
{
    std::string firstKey;
    {
        auto first = start();
        firstKey = publicKey(*first);
    }
    // Without the machine key file the stored blob can no longer be opened, as if it had come from
    // elsewhere.
    std::filesystem::remove(platform::machineKeyPath());
    LogCapture log(Poco::Logger::get("service.logic"));
    auto second = start();
    EXPECT_NE(firstKey, publicKey(*second));
    // The one error is the failed unprotecting; making and storing the replacement must add none.
    ASSERT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_EQ(0u, log.texts(Poco::Message::PRIO_ERROR)[0].find("CryptUnprotectData failed with code: 2, desc: "));
    EXPECT_EQ((std::vector<std::string>{"A new private key will be generated."}),
              log.texts(Poco::Message::PRIO_WARNING));
    std::string pem;
    const std::vector<char> blob = storedKey();
    // The replacement opens again, so a usable machine key exists once more after the start.
    EXPECT_TRUE(platform::unprotectData(std::string(blob.begin(), blob.end()), pem));
}

// The blob unprotects without error, so the failure comes from parsing the PEM, the other way to a
// new key than in the test before; the warning text tells the two apart.
TEST_F(IdentityTest, AProtectedTextThatIsNoKeyIsReplaced)
{
    std::string blob;
    ASSERT_TRUE(platform::protectData("not a key", blob));
    platform::RegistryKey(kServiceKey).setBinary("privateKey", std::vector<char>(blob.begin(), blob.end()));
    LogCapture log(Poco::Logger::get("service.logic"));
    auto logic = start();
    EXPECT_EQ((std::vector<std::string>{"Private key is corrupted. New one will be created."}),
              log.texts(Poco::Message::PRIO_WARNING));
    EXPECT_FALSE(logic->publicModulusBase64().empty());
    const std::vector<char> replaced = storedKey();
    EXPECT_NE(blob, std::string(replaced.begin(), replaced.end()));
}

TEST_F(IdentityTest, ThePassPhraseIsASettingAndAKeyUnderAnotherOneIsReplaced)
{
    std::string firstKey;
    {
        auto first = start();
        firstKey = publicKey(*first);
    }
    // The controller reads this same configuration, so the second start tries the new phrase on a
    // PEM text encrypted under the old one.
    environment.configuration->setString("security.privateKey.passphrase", "another phrase");
    LogCapture log(Poco::Logger::get("service.logic"));
    auto second = start();
    EXPECT_NE(firstKey, publicKey(*second));
    EXPECT_EQ((std::vector<std::string>{"Private key is corrupted. New one will be created."}),
              log.texts(Poco::Message::PRIO_WARNING));
}

TEST_F(IdentityTest, AFailedProtectionStoresNothing)
{
    {
        std::string blob;
        // Protecting anything creates the machine key file, which has to exist before its mode can
        // be changed.
        ASSERT_TRUE(platform::protectData("make the machine key", blob));
    }
    ::chmod(platform::machineKeyPath().c_str(), 0644); // a key file that cannot be trusted
    LogCapture log(Poco::Logger::get("service.logic"));
    auto logic = start();
    EXPECT_FALSE(keyStored());
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    // Both levels report, in this order: protectData with the system's error, then
    // storeProtectedKey with the consequence.
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(0u, errors[0].find("CryptProtectData failed with code: 5, desc: "));
    EXPECT_EQ("The private key could not be protected; it is not stored.", errors[1]);
    // The key pair still serves this run.
    EXPECT_FALSE(logic->publicModulusBase64().empty());
}

TEST_F(IdentityTest, DecryptOpensWhatThePublicKeyEncryptedAndRefusesTheRest)
{
    auto logic = start();
    // A page encrypts with the public key it was given.
    const std::vector<char> blob = storedKey();
    std::string pem;
    ASSERT_TRUE(platform::unprotectData(std::string(blob.begin(), blob.end()), pem));
    std::istringstream privateStream(pem);
    // Must equal the default pass phrase of the service, as this test sets no other.
    Poco::Crypto::RSAKey key(nullptr, &privateStream, "qrmbvol");
    Poco::AutoPtr<Poco::Crypto::Cipher> cipher(
        Poco::Crypto::CipherFactory::defaultFactory().createCipher(key, RSA_PADDING_PKCS1));
    // At 34 bytes it fits one block: PKCS #1 padding takes 11 of the 128 bytes and leaves 117.
    const std::string secret = "{\"login\": \"user\", \"password\": \"p\"}";
    EXPECT_EQ(secret, logic->decrypt(cipher->encryptString(secret, Poco::Crypto::Cipher::ENC_NONE)));

    // 100 bytes are too short for a 128-byte block; the next input has the right length but was
    // never encrypted with the key.
    EXPECT_ANY_THROW(logic->decrypt(std::string(100, 'x')));
    EXPECT_ANY_THROW(logic->decrypt(std::string(128, 'x')));
}

TEST(ToBase64Test, WritesLinesOfSeventyTwoCharactersWithPadding)
{
    EXPECT_EQ("", service::ServerLogic::toBase64({}));
    EXPECT_EQ("AQ==", service::ServerLogic::toBase64({1}));
    // 54 bytes fill the line of 72 characters exactly; the 55th goes to a second line with
    // padding. No break follows the last line.
    EXPECT_EQ(std::string(72, '/') + "\r\n/w==", service::ServerLogic::toBase64(std::vector<unsigned char>(55, 0xff)));
}

// The expected values are the well-known SHA-1 digests of the empty text and of "abc".
TEST(Sha1HexTest, IsFortyLowerCaseHexDigits)
{
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", service::ServerLogic::sha1Hex(""));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", service::ServerLogic::sha1Hex("abc"));
}

} // namespace
