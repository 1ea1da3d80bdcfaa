#include "downloader/TlsClientContext.h"

#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include <cstdlib>
#include <mutex>

namespace vav {

namespace {

std::mutex contextMutex;
Poco::Net::Context::Ptr sharedContext;
std::string configuredCaFile;
bool caFileConfigured = false;

std::string extraCaFile()
{
    if (caFileConfigured)
        return configuredCaFile;
    const char* fromEnvironment = std::getenv("ZELVO_EXTRA_CA_FILE");
    return fromEnvironment != nullptr ? fromEnvironment : "";
}

Poco::Net::Context::Ptr makeContext()
{
    Poco::Net::Context::Params params;
    // Strict: the host-name check also applies to "localhost" and loopback addresses.
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    params.loadDefaultCAs = true;
    params.caLocation = extraCaFile();
    params.cipherList = "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES";
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    context->enableExtendedCertificateVerification(true);
    // The process's client handler: a failed verification is final, never a question. The
    // manager keeps this context until the next one is made, so from the first connect on the
    // process holds Poco's set-up of OpenSSL: the certificates Poco checks on every connect, on
    // any thread, never take it first or give it back last, which Poco does unsafely.
    Poco::Net::SSLManager::instance().initializeClient(nullptr, new Poco::Net::RejectCertificateHandler(false),
                                                       context);
    return context;
}

} // namespace

void setExtraCaFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(contextMutex);
    configuredCaFile = path;
    caFileConfigured = !path.empty();
    sharedContext = nullptr;
}

Poco::Net::Context::Ptr clientContext()
{
    std::lock_guard<std::mutex> lock(contextMutex);
    if (!sharedContext)
        sharedContext = makeContext();
    return sharedContext;
}

} // namespace vav
