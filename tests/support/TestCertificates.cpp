/*
 * Runs the openssl command to make throwaway key pairs for TLS tests. The constructor makes the CA
 * first, because server() signs with the CA files it leaves in the folder; a self-signed pair
 * needs neither. Each step passes its results to the next as files, and a non-zero exit status
 * becomes an exception.
 */
#include "tests/support/TestCertificates.h"

#include "tests/support/ChildProcess.h"

#include <fstream>
#include <stdexcept>

#include <sys/stat.h>

namespace testsupport {

namespace {

// -nodes leaves the private key unencrypted, so openssl never stops to ask for a passphrase.
const std::vector<std::string> kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

std::vector<std::string> join(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

} // namespace

TestCertificates::TestCertificates(const std::string& folder)
    : folder_(folder)
    , caPath_(folder + "/ca.pem")
    , caKeyPath_(folder + "/ca.key")
{
    ::mkdir(folder.c_str(), 0755);
    openssl(join(join({"req", "-x509"}, kEcKey),
                 {"-keyout", caKeyPath_, "-out", caPath_, "-days", "3650", "-subj", "/CN=Zelvo Test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
}

// arguments must start with the openssl subcommand, which the error text names.
void TestCertificates::openssl(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProgramResult result = runProgram(argv, folder_);
    if (result.status != 0)
        throw std::runtime_error("openssl " + arguments.at(0) + " failed: " + result.errors);
}

TestCertificates::Pair TestCertificates::server(const std::string& name, Kind kind) const
{
    Pair pair{folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
    // "IP:::1" is the prefix "IP:" followed by the IPv6 address ::1.
    const std::string addresses = "IP:127.0.0.1,IP:::1,DNS:localhost";
    if (kind == Kind::SelfSigned)
    {
        openssl(
            join(join({"req", "-x509"}, kEcKey), {"-keyout", pair.key, "-out", pair.certificate, "-days", "30", "-subj",
                                                  "/CN=127.0.0.1", "-addext", "subjectAltName=" + addresses}));
        return pair;
    }
    // Files are named after name alone, so a second call with the same name replaces the first
    // pair.
    const std::string request = folder_ + "/" + name + ".csr";
    const std::string extensions = folder_ + "/" + name + ".ext";
    openssl(join(join({"req"}, kEcKey), {"-keyout", pair.key, "-out", request, "-subj", "/CN=" + name}));
    {
        // The inner block closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream out(extensions);
        out << "subjectAltName=" << (kind == Kind::WrongHost ? "DNS:wrong-host.example.test" : addresses) << "\n"
            << "extendedKeyUsage=serverAuth\n"
            << "basicConstraints=CA:FALSE\n";
    }
    // Extensions come from -extfile, as the request carries none. With -days -1 the end date falls
    // one day before now, so the certificate is expired from birth. -CAcreateserial makes the CA's
    // serial file when it is missing.
    openssl({"x509", "-req", "-in", request, "-CA", caPath_, "-CAkey", caKeyPath_, "-CAcreateserial", "-out",
             pair.certificate, "-days", kind == Kind::Expired ? "-1" : "30", "-extfile", extensions});
    return pair;
}

} // namespace testsupport
