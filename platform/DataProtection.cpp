#include "platform/DataProtection.h"

#include "platform/FileReplace.h"
#include "platform/Folders.h"
#include "platform/LastError.h"
#include "platform/MachineRoot.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace platform {

namespace {

constexpr std::uint32_t ERROR_INVALID_DATA = 13;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
const std::string kMagic = "ZDP1";
const std::string kAssociatedData = "zelvo machine data protection v1";

std::mutex keyMutex;

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

bool fail(std::uint32_t code)
{
    setLastError(code);
    return false;
}

bool failFromErrno(int err)
{
    setLastErrorFromErrno(err);
    return false;
}

// Reads the key; a key file that others could read or replace is not trusted.
bool readKey(std::string& key)
{
    Descriptor file(::open(machineKeyPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0)
        return failFromErrno(errno);
    struct stat status
    {};
    if (::fstat(file.get(), &status) != 0)
        return failFromErrno(errno);
    if (!S_ISREG(status.st_mode) || (status.st_mode & 077) != 0 || status.st_uid != ::geteuid())
        return fail(ERROR_ACCESS_DENIED);
    key.assign(kKeySize, '\0');
    std::size_t got = 0;
    while (got < kKeySize)
    {
        const ssize_t n = ::read(file.get(), &key[got], kKeySize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(ERROR_INVALID_DATA);
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A new key is linked into place, never renamed over one: of two processes racing, one key
// wins and both use it.
bool createKey()
{
    const std::string path = machineKeyPath();
    const std::string folder = path.substr(0, path.rfind('/'));
    if (const int err = makeMachineFolders(folder, 0755))
        return failFromErrno(err);
    unsigned char bytes[kKeySize];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return fail(ERROR_INVALID_DATA);
    ReplaceOptions options;
    options.mode = 0600;
    options.keepExisting = true;
    const int err = replaceFile(path, std::string(reinterpret_cast<const char*>(bytes), sizeof bytes), options);
    if (err != 0 && err != EEXIST)
        return failFromErrno(err);
    return true;
}

bool machineKey(bool create, std::string& key)
{
    std::lock_guard<std::mutex> lock(keyMutex);
    if (readKey(key))
        return true;
    if (!create || getLastError() != ERROR_FILE_NOT_FOUND)
        return false;
    return createKey() && readKey(key);
}

const unsigned char* bytesOf(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

bool encrypt(const std::string& key, const std::string& plain, std::string& blob)
{
    std::string nonce(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce[0]), static_cast<int>(kNonceSize)) != 1)
        return false;
    CipherContext context(EVP_CIPHER_CTX_new());
    std::string cipherText(plain.size() + kTagSize, '\0');
    int length = 0;
    int finalLength = 0;
    auto* out = reinterpret_cast<unsigned char*>(&cipherText[0]);
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1
        || EVP_EncryptUpdate(context.get(), nullptr, &length, bytesOf(kAssociatedData),
                             static_cast<int>(kAssociatedData.size()))
               != 1
        || EVP_EncryptUpdate(context.get(), out, &length, bytesOf(plain), static_cast<int>(plain.size())) != 1
        || EVP_EncryptFinal_ex(context.get(), out + length, &finalLength) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + length + finalLength) != 1)
        return false;
    cipherText.resize(static_cast<std::size_t>(length + finalLength) + kTagSize);
    blob = kMagic + nonce + cipherText;
    return true;
}

bool decrypt(const std::string& key, const std::string& blob, std::string& plain)
{
    if (blob.size() < kMagic.size() + kNonceSize + kTagSize || blob.compare(0, kMagic.size(), kMagic) != 0)
        return false;
    const std::string nonce = blob.substr(kMagic.size(), kNonceSize);
    const std::size_t bodyStart = kMagic.size() + kNonceSize;
    const std::string body = blob.substr(bodyStart, blob.size() - bodyStart - kTagSize);
    std::string tag = blob.substr(blob.size() - kTagSize);
    CipherContext context(EVP_CIPHER_CTX_new());
    std::string result(body.size() + 1, '\0');
    int length = 0;
    int finalLength = 0;
    auto* out = reinterpret_cast<unsigned char*>(&result[0]);
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1
        || EVP_DecryptUpdate(context.get(), nullptr, &length, bytesOf(kAssociatedData),
                             static_cast<int>(kAssociatedData.size()))
               != 1
        || EVP_DecryptUpdate(context.get(), out, &length, bytesOf(body), static_cast<int>(body.size())) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, &tag[0]) != 1
        || EVP_DecryptFinal_ex(context.get(), out + length, &finalLength) != 1)
        return false;
    result.resize(static_cast<std::size_t>(length + finalLength));
    plain = std::move(result);
    return true;
}

} // namespace

std::string machineKeyPath()
{
    return underMachineRoot("var/lib/zelvo/machine.key");
}

bool protectData(const std::string& plain, std::string& out)
{
    std::string key;
    if (!machineKey(true, key))
        return false;
    std::string blob;
    if (!encrypt(key, plain, blob))
        return fail(ERROR_INVALID_DATA);
    out = std::move(blob);
    setLastError(0);
    return true;
}

bool unprotectData(const std::string& blob, std::string& out)
{
    std::string key;
    if (!machineKey(false, key))
        return false;
    std::string plain;
    if (!decrypt(key, blob, plain))
        return fail(ERROR_INVALID_DATA);
    out = std::move(plain);
    setLastError(0);
    return true;
}

} // namespace platform
