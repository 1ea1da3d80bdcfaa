#include "platform/Trust.h"

#include "platform/LastError.h"
#include "platform/MachineRoot.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>

#include <openssl/bio.h>
#include <openssl/pem.h> // before cms.h, which declares its PEM reader only after it

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace platform {

namespace {

struct Free
{
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
    void operator()(STACK_OF(X509) * certificates) const { sk_X509_pop_free(certificates, X509_free); }
};
template<typename T>
using Owned = std::unique_ptr<T, Free>;

// A stack whose certificates belong to someone else (CMS_get0_signers).
struct FreeStackOnly
{
    void operator()(STACK_OF(X509) * certificates) const { sk_X509_free(certificates); }
};
using Borrowed = std::unique_ptr<STACK_OF(X509), FreeStackOnly>;

// Whether the error queue holds the given reason; empties the queue.
bool takeErrorReason(int reason)
{
    bool found = false;
    while (const unsigned long error = ERR_get_error())
        found = found || ERR_GET_REASON(error) == reason;
    return found;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every certificate of every *.pem / *.crt file in the folder; unreadable files are skipped.
Owned<STACK_OF(X509)> trustedPublishers()
{
    Owned<STACK_OF(X509)> certificates(sk_X509_new_null());
    const std::string folder = trustedPublishersFolder();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return certificates;
    while (const dirent* entry = ::readdir(dir.get()))
    {
        const std::string name = entry->d_name;
        if (!endsWith(name, ".pem") && !endsWith(name, ".crt"))
            continue;
        Owned<BIO> file(BIO_new_file((folder + "/" + name).c_str(), "r"));
        if (!file)
            continue;
        while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr))
            sk_X509_push(certificates.get(), certificate);
    }
    ERR_clear_error(); // the end of each PEM file reads as an error
    return certificates;
}

// The detached signature: DER first (what `openssl cms -sign -outform DER` writes), then PEM.
Owned<CMS_ContentInfo> readSignature(const std::string& path)
{
    Owned<BIO> file(BIO_new_file(path.c_str(), "rb"));
    if (!file)
        return nullptr;
    Owned<CMS_ContentInfo> cms(d2i_CMS_bio(file.get(), nullptr));
    if (!cms)
    {
        file.reset(BIO_new_file(path.c_str(), "r"));
        if (file)
            cms.reset(PEM_read_bio_CMS(file.get(), nullptr, nullptr, nullptr));
    }
    ERR_clear_error();
    if (cms && (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get())))
        return nullptr;
    return cms;
}

// The signer's certificate must be a trusted publisher or be issued by one.
long signerTrust(X509* signer, STACK_OF(X509) * carried, STACK_OF(X509) * trusted)
{
    Owned<X509_STORE> store(X509_STORE_new());
    for (int i = 0; i < sk_X509_num(trusted); ++i)
        X509_STORE_add_cert(store.get(), sk_X509_value(trusted, i));
    // A publisher certificate is an anchor by itself, whether or not it is self-signed.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (!context || !X509_STORE_CTX_init(context.get(), store.get(), signer, carried))
        return TRUST_E_SUBJECT_NOT_TRUSTED;
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
    if (X509_verify_cert(context.get()) == 1)
        return TRUST_SUCCESS;
    const int error = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID)
        return CERT_E_EXPIRED;
    return TRUST_E_SUBJECT_NOT_TRUSTED;
}

long noSignature(std::uint32_t lastError)
{
    setLastError(lastError);
    return TRUST_E_NOSIGNATURE;
}

long verify(const std::string& file)
{
    struct stat info;
    if (::stat(file.c_str(), &info) != 0)
        return noSignature(windowsErrorFromErrno(errno));
    if (!S_ISREG(info.st_mode))
        return noSignature(ERROR_ACCESS_DENIED);
    Owned<BIO> content(BIO_new_file(file.c_str(), "rb"));
    if (!content)
        return noSignature(windowsErrorFromErrno(errno ? errno : EACCES));

    Owned<CMS_ContentInfo> cms = readSignature(file + ".sig");
    if (!cms)
        return noSignature(static_cast<std::uint32_t>(TRUST_E_NOSIGNATURE));

    // First the digest and the signature over it, with the signer found among the carried
    // certificates or the trusted ones; then whether that signer is trusted.
    Owned<STACK_OF(X509)> trusted = trustedPublishers();
    const int verified =
        CMS_verify(cms.get(), trusted.get(), nullptr, content.get(), nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
    if (verified != 1)
        return takeErrorReason(CMS_R_SIGNER_CERTIFICATE_NOT_FOUND) ? TRUST_E_SUBJECT_NOT_TRUSTED : TRUST_E_BAD_DIGEST;
    Borrowed signers(CMS_get0_signers(cms.get()));
    Owned<STACK_OF(X509)> carried(CMS_get1_certs(cms.get()));
    const int signerCount = signers ? sk_X509_num(signers.get()) : 0;
    if (signerCount == 0)
        return TRUST_E_SUBJECT_NOT_TRUSTED;
    for (int i = 0; i < signerCount; ++i)
    {
        const long trust = signerTrust(sk_X509_value(signers.get(), i), carried.get(), trusted.get());
        if (trust != TRUST_SUCCESS)
            return trust;
    }
    return TRUST_SUCCESS;
}

} // namespace

std::string trustedPublishersFolder()
{
    const char* setting = std::getenv("ZELVO_TRUSTED_PUBLISHERS");
    if (setting && *setting)
    {
        try
        {
            return hostPath(setting);
        }
        catch (const Poco::Exception&)
        {
            return setting;
        }
    }
    return underMachineRoot("etc/zelvo/trusted-publishers");
}

long winVerifyTrust(const std::string& path)
{
    std::string file;
    try
    {
        file = hostPath(path);
    }
    catch (const Poco::Exception&)
    {
        return noSignature(ERROR_INVALID_NAME);
    }
    return verify(file);
}

} // namespace platform
