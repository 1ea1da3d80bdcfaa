// The bridge's own certification authority and its 127.0.0.1 server certificate. At the first
// start (or when the files are missing, broken, do not match or expire within 30 days) a new
// CA is made, constrained to 127.0.0.1 and localhost with path length 0, and a server
// certificate for IP 127.0.0.1 signed by it; the CA key is thrown away at once, so nothing can
// ever sign another certificate under this CA. The server key stays 0600 in a private (0700)
// folder; the CA certificate is written where the certificate installer reads it. Files are
// replaced atomically (temporary file, then rename). EC P-256 keys, SHA-256 signatures.
#pragma once

#include <string>

namespace Poco {
class Logger;
}

namespace certificates {

struct ServerIdentity
{
    std::string certificatePem; // the server certificate
    std::string keyPem;         // its private key
    std::string caPem;          // the CA certificate that signed it
};

class LocalCertificates
{
public:
    // Host paths: the private folder (created 0700) and the CA certificate file.
    LocalCertificates(std::string privateFolder, std::string caCertificatePath);

    // Loads the identity, making a new one first when needed. Throws std::runtime_error when
    // it cannot be made or stored.
    ServerIdentity ensure(Poco::Logger& logger) const;

    std::string certificatePath() const { return folder_ + "/server.pem"; }
    std::string keyPath() const { return folder_ + "/server.key"; }

    // A fresh identity, nothing written (exposed for tests).
    static ServerIdentity create();
    // True when the certificate and key parse, belong together, the certificate is signed by
    // the CA and stays valid for at least the given number of days.
    static bool usable(const ServerIdentity& identity, int days);

private:
    void store(const ServerIdentity& identity) const;

    std::string folder_;
    std::string caPath_;
};

} // namespace certificates
