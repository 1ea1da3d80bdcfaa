/*
 * Turns layered properties files into one settings object. load() stacks up to three files by
 * priority and hands the stack to read(), which takes the bridge's CA paths through the service's
 * own reader and the tool's values straight from the configuration. load() then fills in the
 * utilities folder, which read() leaves empty.
 */
#include "tools/certtool/CertToolSettings.h"

#include "certificates/BridgeSettings.h"
#include "platform/Paths.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/PropertyFileConfiguration.h>

namespace {

void addWhenPresent(Poco::Util::LayeredConfiguration& layers, const std::string& path, int priority)
{
    // A missing file adds no layer, which makes each of the three files optional; a file that
    // exists but cannot be parsed still throws.
    if (Poco::File(path).exists())
        layers.add(new Poco::Util::PropertyFileConfiguration(path), priority);
}

} // namespace

CertToolSettings CertToolSettings::read(const Poco::Util::AbstractConfiguration& configuration)
{
    CertToolSettings settings;
    const certificates::BridgeSettings bridge = certificates::BridgeSettings::read(configuration);
    // The bridge's paths may be written in Windows form, so they are mapped to host paths here;
    // the certtool values below are taken as written.
    settings.bridgeCertificateFolder = platform::hostPath(bridge.certificateFolder);
    settings.bridgeCaCertificate = platform::hostPath(bridge.caCertificate);
    // The default passed is the member's initial value, so the defaults are kept in the struct
    // alone.
    settings.systemCertificateFolder =
        configuration.getString("certtool.systemCertificateFolder", settings.systemCertificateFolder);
    settings.updateProgram = configuration.getString("certtool.updateProgram", settings.updateProgram);
    settings.certutil = configuration.getString("certtool.certutil", settings.certutil);
    settings.webDomain = configuration.getString("certtool.webDomain", settings.webDomain);
    return settings;
}

CertToolSettings CertToolSettings::load(const std::string& programFolder)
{
    const Poco::Path folder = Poco::Path::forDirectory(programFolder);
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> layers(new Poco::Util::LayeredConfiguration);
    // Lower numbers are consulted first.
    addWhenPresent(*layers, Poco::Path(folder, "zelvo-cert-tool.properties").toString(), 0);
    addWhenPresent(*layers, Poco::Path(folder.parent(), "zelvo-service.properties").toString(), 1);
    addWhenPresent(*layers, Poco::Path(folder, "zelvo-service.properties").toString(), 2);
    CertToolSettings settings = read(*layers);
    settings.utilitiesFolder = Poco::Path(folder, "utilities").toString();
    // certificatePath() appends "/zelvoQivEU.crt", so no slash may end the folder; the size check
    // would keep a bare "/".
    if (settings.utilitiesFolder.size() > 1 && settings.utilitiesFolder.back() == '/')
        settings.utilitiesFolder.pop_back();
    return settings;
}
