#include "certificates/LocalCertificates.h"

#include "common/Log.h"
#include "platform/FileReplace.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace certificates {

namespace {

constexpr long kValidityDays = 3650;
// ensure replaces a set that has 30 days or less to run, so a server started with it does not hold
// a certificate about to expire.
constexpr int kRenewBeforeDays = 30;

// One deleter for the four OpenSSL types; the overload is picked by the pointer type, and
// unique_ptr does not call it for null.
struct Deleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertificatePtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("certificate creation failed at ") + what);
}

KeyPtr newKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context gives OpenSSL both certificates: "hash" is computed from the subject's public key
// and "keyid" is copied from the issuer, so the key must be set and the issuer's own identifier
// added beforehand.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, so the extension is freed here in either case, before check can
    // throw.
    X509_EXTENSION_free(extension);
    check(added == 1, "extension");
}

CertificatePtr newCertificate(EVP_PKEY* key, const char* commonName)
{
    CertificatePtr certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // The field counts from 0: 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate.get(), 2);
    std::unique_ptr<BIGNUM, Deleter> serial(BN_new());
    // 127 random bits keep the serial positive and within 16 bytes, and make a repeat after a
    // renewal very unlikely.
    check(serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr, "serial");
    // Starts an hour in the past, so that a clock running slightly behind does not find the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidityDays * 24 * 3600);
    check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zelvo"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return certificate;
}

std::string toPem(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM");
    char* data = nullptr;
    // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string toPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Text that is empty or no PEM gives a null pointer, not an exception; usable relies on this.
CertificatePtr readCertificate(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return CertificatePtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr readKey(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A file that cannot be opened gives an empty string, which ensure handles like a damaged one.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return in ? content.str() : std::string();
}

void writeAtomically(const std::string& path, const std::string& content, mode_t mode)
{
    platform::ReplaceOptions options;
    options.mode = mode;
    if (platform::replaceFile(path, content, options) != 0)
        throw std::runtime_error("cannot replace " + path);
}

void makePrivateFolder(const std::string& folder)
{
    std::filesystem::create_directories(folder);
    struct stat info
    {};
    // lstat does not follow a symbolic link, so a link in place of the folder is refused, as is a
    // folder owned by another user.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw std::runtime_error("not a private folder of ours: " + folder);
    ::chmod(folder.c_str(), 0700);
}

} // namespace

LocalCertificates::LocalCertificates(std::string privateFolder, std::string caCertificatePath)
    : folder_(std::move(privateFolder))
    , caPath_(std::move(caCertificatePath))
{
}

ServerIdentity LocalCertificates::create()
{
    KeyPtr caKey = newKey();
    CertificatePtr ca = newCertificate(caKey.get(), "Zelvo Local Bridge CA");
    // Issuer and subject are the same: the authority signs itself.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    // pathlen:0 allows no further authority below this one; it can only issue end certificates.
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_name_constraints,
                 "critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all fields and extensions; a later change
    // would invalidate it. X509_sign returns the signature's length, or 0 on failure.
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

    KeyPtr serverKey = newKey();
    // Not "127.0.0.1": a common name that looks like a host name is checked against the
    // CA's DNS constraint by some verifiers. Browsers read the subject alternative name.
    CertificatePtr server = newCertificate(serverKey.get(), "Zelvo Web Bridge");
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1");
    addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Copies the authority's subject key identifier, which therefore had to be added to ca above.
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "server signature");

    // caKey goes out of scope here and is never written anywhere.
    return ServerIdentity{toPem(server.get()), toPem(serverKey.get()), toPem(ca.get())};
}

// True only if all three texts parse, the key fits the certificate, the authority signed it, and
// both certificates are valid for longer than the given days.
bool LocalCertificates::usable(const ServerIdentity& identity, int days)
{
    CertificatePtr certificate = readCertificate(identity.certificatePem);
    CertificatePtr ca = readCertificate(identity.caPem);
    KeyPtr key = readKey(identity.keyPem);
    if (!certificate || !ca || !key)
        return false;
    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        return false;
    // X509_verify checks the signature only and says nothing about dates, hence the comparison
    // below.
    std::unique_ptr<EVP_PKEY, Deleter> caPublic(X509_get_pubkey(ca.get()));
    if (!caPublic || X509_verify(certificate.get(), caPublic.get()) != 1)
        return false;
    const time_t limit = ::time(nullptr) + static_cast<time_t>(days) * 24 * 3600;
    time_t at = limit;
    // With 30 days, a certificate that ends in 29 is refused. X509_cmp_time returns 0 for a time
    // it cannot read, which counts as expired.
    return X509_cmp_time(X509_get0_notAfter(certificate.get()), &at) > 0
           && X509_cmp_time(X509_get0_notAfter(ca.get()), &at) > 0;
}

// Each file is replaced on its own, not the set as a whole. If writing stops part way, the key,
// certificate and authority no longer match, usable refuses them and the next ensure makes a new
// set.
void LocalCertificates::store(const ServerIdentity& identity) const
{
    makePrivateFolder(folder_);
    writeAtomically(keyPath(), identity.keyPem, 0600);
    writeAtomically(certificatePath(), identity.certificatePem, 0644);
    writeAtomically(folder_ + "/ca.pem", identity.caPem, 0644);
    const auto caFolder = std::filesystem::path(caPath_).parent_path();
    if (!caFolder.empty())
        std::filesystem::create_directories(caFolder);
    writeAtomically(caPath_, identity.caPem, 0644);
}

ServerIdentity LocalCertificates::ensure(Poco::Logger& logger) const
{
    makePrivateFolder(folder_);
    // The order is certificate, key, authority, as in the value create returns.
    ServerIdentity identity{readFile(certificatePath()), readFile(keyPath()), readFile(folder_ + "/ca.pem")};
    if (usable(identity, kRenewBeforeDays))
    {
        // Restores the public copy of the authority when it is missing or differs, for example
        // after store stopped before its last write.
        if (readFile(caPath_) != identity.caPem)
            writeAtomically(caPath_, identity.caPem, 0644);
        return identity;
    }
    LOG_INFO(logger, "Creating the local certification authority and the server certificate in " << folder_);
    identity = create();
    store(identity);
    return identity;
}

} // namespace certificates
