// The identity of the installation (application GUID) and the service's key pair, kept in the
// registry under the machine's data protection.
#include "service/host/ServerLogic.h"

#include "common/ExceptionText.h"
#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "platform/DataProtection.h"
#include "platform/Registry.h"
#include "service/host/Controller.h"
#include "service/settings/Settings.h"
#include "service/settings/SettingsFactory.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>
#include <Poco/UUID.h>
#include <Poco/UUIDGenerator.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <sstream>

namespace service {

namespace {

// The pass phrase the private key's PEM text is encrypted under; a setting so that it is
// not only a constant of the program.
const char* const kPassPhraseKey = "security.privateKey.passphrase";
const char* const kDefaultPassPhrase = "qrmbvol";

// Takes off one pair of braces, and only when both are there: "{6ba7b810-...}" loses them, while a
// lone "{" stays and lets the parse fail. The size check keeps front() and back() off an empty
// string.
std::string stripBraces(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        return text.substr(1, text.size() - 2);
    return text;
}

} // namespace

// Asked anew for each load and each save, so a key only loads while the setting equals the one it
// was saved under; after a change loadSecurityKeys makes a new key.
std::string ServerLogic::passPhrase() const
{
    return _configuration->getString(kPassPhraseKey, kDefaultPassPhrase);
}

void ServerLogic::initIdentity()
{
    // Whatever the logging, and before anything that may throw: else the first page asking
    // would have them built on the link's thread.
    try
    {
        hardwareInfo();
    }
    catch (...)
    {
        LOG_ERROR(logger(), "The hardware facts were not read: " << common::currentExceptionText(
                                {"Poco::Exception: ", "std::exception:", "unknown exception."}));
    }
    try
    {
        // The GUID and the keys share one try block: if the GUID step throws, the keys are not
        // loaded either, and only the log tells of it.
        loadApplicationGuid();
        loadSecurityKeys();
        LOG_INFO(logger(), "Application GUID: " << _applicationGuid);
        // hardwareInfo() may throw here again if it failed above, so it is asked only when its
        // line would be logged. By now the GUID and the keys are already in place.
        if (logger().information())
            LOG_INFO(logger(), "Hardware unique ID: " << hardwareInfo().hardwareId());
        LOG_INFO(logger(), "Security objects CREATED.");
    }
    catch (...)
    {
        LOG_ERROR(logger(),
                  common::currentExceptionText({"Poco::Exception: ", "std::exception:", "unknown exception."}));
    }
}

// An empty, unparsable or all-zero stored GUID falls through to the end, where a random one is
// made and stored. A valid one returns early.
void ServerLogic::loadApplicationGuid()
{
    _applicationGuid = _settings->getString("zelvoservice.appId", "");
    if (!_applicationGuid.empty())
    {
        Poco::UUID uuid;
        if (!uuid.tryParse(stripBraces(_applicationGuid)))
        {
            LOG_ERROR(logger(), "failed to parse GUID: " << _applicationGuid);
            _applicationGuid.clear();
        }
        else if (!uuid.isNull())
        {
            // Only the copy in memory takes the normal form, lower case in braces; the stored text
            // stays as it was written.
            _applicationGuid = "{" + uuid.toString() + "}";
            return;
        }
    }
    _applicationGuid = "{" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString() + "}";
    _settings->setString("zelvoservice.appId", _applicationGuid);
}

// _privateKeyText carries the state through the steps: first the protected blob, then the PEM
// text, and empty as soon as one step fails. Empty at the second check means that a new pair is
// made, whether nothing was stored, the unprotecting failed or the PEM did not parse.
void ServerLogic::loadSecurityKeys()
{
    _privateKeyText = storedProtectedKey();
    if (!_privateKeyText.empty())
    {
        _privateKeyText = unprotectData(_privateKeyText);
        if (!_privateKeyText.empty())
        {
            try
            {
                std::istringstream privateStream(_privateKeyText);
                // No public stream is needed: the private PEM also holds the modulus and the
                // public exponent read below.
                _privateKey = std::make_unique<Poco::Crypto::RSAKey>(nullptr, &privateStream, passPhrase());
                LOG_INFO(logger(), "Security keys are LOADED");
            }
            catch (const Poco::Exception& e)
            {
                LOG_ERROR(logger(), "Poco::Exception: " << e.displayText());
                LOG_WARNING(logger(), "Private key is corrupted. New one will be created.");
                // Clearing the text is what leads into the creation branch below.
                _privateKeyText.clear();
            }
        }
        else
        {
            LOG_WARNING(logger(), "A new private key will be generated.");
        }
    }
    if (_privateKeyText.empty())
    {
        _privateKey =
            std::make_unique<Poco::Crypto::RSAKey>(Poco::Crypto::RSAKey::KL_1024, Poco::Crypto::RSAKey::EXP_SMALL);
        std::ostringstream publicStream;
        std::ostringstream privateStream;
        // The same pass phrase must open this text at the next start.
        _privateKey->save(&publicStream, &privateStream, passPhrase());
        _privateKeyText = privateStream.str();
        LOG_INFO(logger(), "Security keys are CREATED");
        storeProtectedKey(_privateKeyText);
    }
    // Taken from the key object, so a loaded pair and a new one are published the same way.
    const auto modulus = _privateKey->modulus();
    const auto exponent = _privateKey->encryptionExponent();
    _publicModulusBase64 = toBase64(std::vector<unsigned char>(modulus.begin(), modulus.end()));
    _publicExponentBase64 = toBase64(std::vector<unsigned char>(exponent.begin(), exponent.end()));
    _cipher = Poco::Crypto::CipherFactory::defaultFactory().createCipher(*_privateKey, RSA_PADDING_PKCS1);
}

// The protected key goes under the store's own root, where loadSecurityKeys reads it back.
// When it cannot be protected nothing is stored: the next start makes a new key.
void ServerLogic::storeProtectedKey(const std::string& keyText)
{
    const std::string blob = protectData(keyText);
    if (blob.empty())
    {
        LOG_ERROR(logger(), "The private key could not be protected; it is not stored.");
        return;
    }
    platform::RegistryKey key(_controller->settingsFactory().registryRoot() + "\\zelvoservice");
    // Written as binary, which storedProtectedKey reads back byte for byte.
    key.setBinary("privateKey", std::vector<char>(blob.begin(), blob.end()));
}

// Returns the blob still protected, or an empty string for a value that is neither binary nor
// text, which loadSecurityKeys takes as no key.
std::string ServerLogic::storedProtectedKey()
{
    // Read as bytes: the settings' text reading expands "${...}", which a random blob can hold.
    platform::RegistryKey key(_controller->settingsFactory().registryRoot() + "\\zelvoservice", true);
    switch (key.type("privateKey"))
    {
    case platform::RegistryKey::REGT_BINARY:
    {
        const std::vector<char> bytes = key.getBinary("privateKey");
        return std::string(bytes.begin(), bytes.end());
    }
    case platform::RegistryKey::REGT_STRING:
        return key.getString("privateKey");
    default:
        return std::string();
    }
}

std::string ServerLogic::decrypt(const std::string& bytes)
{
    if (!_cipher)
    {
        LOG_WARNING(logger(), "Unable to decrypt data. No cipher was found.");
        return bytes;
    }
    // ENC_NONE means raw bytes: a caller holding Base64 must decode it first. What the cipher
    // throws on bad input reaches the caller.
    return _cipher->decryptString(bytes, Poco::Crypto::Cipher::ENC_NONE);
}

// An empty result stands for failure, already logged here; storeProtectedKey then leaves the
// registry alone.
std::string ServerLogic::protectData(const std::string& bytes)
{
    std::string blob;
    if (!platform::protectData(bytes, blob))
    {
        LOG_ERROR(logger(), common::formatLastError("CryptProtectData"));
        return std::string();
    }
    return blob;
}

// As in protectData, empty means failure; loadSecurityKeys answers it with a new key.
std::string ServerLogic::unprotectData(const std::string& bytes)
{
    std::string plain;
    if (!platform::unprotectData(bytes, plain))
    {
        LOG_ERROR(logger(), common::formatLastError("CryptUnprotectData"));
        return std::string();
    }
    return plain;
}

// Breaks the text with CRLF after every 72 characters, so a 128-byte modulus gives 172 characters
// plus two breaks, 176 in all.
std::string ServerLogic::toBase64(const std::vector<unsigned char>& bytes)
{
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    encoder.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Writes out the last incomplete group with its padding; without it the text read below could
    // lack its end.
    encoder.close();
    return text.str();
}

std::string ServerLogic::sha1Hex(const std::string& text)
{
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace service
