// testsupport::TestCertificates: a test CA and server certificates made with the openssl
// command (argv only) in a given folder. The CA has basicConstraints=critical,CA:TRUE and
// keyUsage=critical,keyCertSign,cRLSign; server certificates carry subjectAltName,
// extendedKeyUsage=serverAuth and are signed by the CA (EC P-256 keys, quick to make).
//   Good       valid for IP:127.0.0.1, IP:::1 and DNS:localhost
//   WrongHost  valid, but only for DNS:wrong-host.example.test
//   Expired    for 127.0.0.1, its validity ended yesterday
//   SelfSigned for 127.0.0.1, signed by its own key (not by the CA)
// Throws std::runtime_error with openssl's output when a command fails.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class TestCertificates
{
public:
    enum class Kind
    {
        Good,
        WrongHost,
        Expired,
        SelfSigned
    };

    struct Pair
    {
        std::string certificate; // PEM file
        std::string key;         // PEM file
    };

    // Makes the CA (ca.pem, ca.key) in folder (made when missing; its parent must exist).
    explicit TestCertificates(const std::string& folder);

    const std::string& caPath() const { return caPath_; }
    // Makes <name>.pem and <name>.key in the folder.
    Pair server(const std::string& name, Kind kind = Kind::Good) const;

private:
    void openssl(const std::vector<std::string>& arguments) const;

    std::string folder_;
    std::string caPath_;
    std::string caKeyPath_;
};

} // namespace testsupport
