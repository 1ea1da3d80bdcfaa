// What the certificate installer needs to know about the machine, read once at start from
// the service's properties (the program folder's zelvo-service.properties, then the user
// override one folder up) and the tool's own zelvo-cert-tool.properties beside it (which wins).
//
//   WsHTTPSServer.certificateFolder, WsHTTPSServer.caCertificate  the bridge's CA (as the
//                                service reads them, so the tool installs the CA it serves with)
//   certtool.systemCertificateFolder  where the system store takes local CAs from
//                                (default /usr/local/share/ca-certificates)
//   certtool.updateProgram       rebuilds the system store (default /usr/sbin/update-ca-certificates)
//   certtool.certutil            NSS's database tool (default /usr/bin/certutil)
//   certtool.webDomain           the platform's web domain (default zelvo.com)
// Programs must be absolute paths: nothing is looked up through PATH or the current folder.
#pragma once

#include <string>

namespace Poco::Util {
class AbstractConfiguration;
}

struct CertToolSettings
{
    std::string utilitiesFolder;         // host path: the program's folder + "/utilities"
    std::string bridgeCertificateFolder; // host path
    std::string bridgeCaCertificate;     // host path
    std::string systemCertificateFolder = "/usr/local/share/ca-certificates";
    std::string updateProgram = "/usr/sbin/update-ca-certificates";
    std::string certutil = "/usr/bin/certutil";
    std::string webDomain = "zelvo.com";
    // Debian's Firefox, used when the registry names no installation.
    std::string firefoxFolder = "/usr/lib/firefox-esr";
    std::string firefoxProgram = "firefox-esr";

    // The settings from a configuration; the utilities folder is left to the caller.
    static CertToolSettings read(const Poco::Util::AbstractConfiguration& configuration);

    // The settings for a program lying in programFolder (host path), from its properties files.
    // Throws the framework's exception for a properties file that cannot be read.
    static CertToolSettings load(const std::string& programFolder);
};
