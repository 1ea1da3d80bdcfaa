/*
 * Checks winVerifyTrust against real CMS signatures made by the openssl command, which must be
 * installed. The suite setup creates the keys and certificates once, and every test shares them
 * through the static keys folder. Each test then gets its own root holding one trusted publisher
 * and one unsigned file. A test calls sign() to write the signature beside that file, may change
 * the file, the publishers or the settings, and compares the returned code. Where there is no
 * usable signature, the last error counts too.
 */
#include "platform/Trust.h"

#include "platform/LastError.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using platform::test::TestRoot;

// Runs the openssl command (no shell); fails the test with its output when it fails.
void openssl(const std::vector<std::string>& arguments)
{
    // Standard output and error share one pipe, and it is read to its end before wait(): a child
    // with much to say would otherwise block on a full pipe and never exit.
    Poco::Pipe output;
    Poco::ProcessHandle process = Poco::Process::launch("openssl", arguments, nullptr, &output, &output);
    Poco::PipeInputStream stream(output);
    std::string text;
    Poco::StreamCopier::copyToString(stream, text);
    ASSERT_EQ(0, process.wait()) << "openssl " << arguments.front() << ": " << text;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the next step reads them.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Certificates made once for the suite: a trusted publisher (self-signed), a code-signing
// certificate that publisher issued, and an outsider nobody trusts.
class TrustTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        keys = std::make_unique<TestRoot>();
        const std::string folder = keys->path();
        // With -nodes the private key is written unencrypted, so openssl does not stop to ask for
        // a passphrase.
        const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto selfSigned = [&](const std::string& name, const std::string& subject) {
            // CA:TRUE and keyCertSign let the publisher issue the signer's certificate below;
            // digitalSignature lets the same certificate sign files directly.
            std::vector<std::string> args{"req",     "-x509",
                                          "-days",   "30",
                                          "-subj",   subject,
                                          "-keyout", folder + "/" + name + ".key",
                                          "-out",    folder + "/" + name + ".pem",
                                          "-addext", "basicConstraints=critical,CA:TRUE",
                                          "-addext", "keyUsage=critical,keyCertSign,digitalSignature"};
            // Inserted after the first element because the subcommand "req" has to stay in front
            // of its options.
            args.insert(args.begin() + 1, ecKey.begin(), ecKey.end());
            openssl(args);
        };
        selfSigned("publisher", "/CN=Zelvo Test Publisher");
        selfSigned("outsider", "/CN=Somebody Else");
        std::vector<std::string> request{"req",     "-new",
                                         "-subj",   "/CN=Zelvo Test Code Signing",
                                         "-keyout", folder + "/signer.key",
                                         "-out",    folder + "/signer.csr"};
        request.insert(request.begin() + 1, ecKey.begin(), ecKey.end());
        openssl(request);
        // The certificate is for code signing only, not for S/MIME mail. signerTrust accepts it
        // because it checks the chain with X509_PURPOSE_ANY.
        writeFile(folder + "/signer.ext", "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
        openssl({"x509", "-req", "-days", "30", "-in", folder + "/signer.csr", "-CA", folder + "/publisher.pem",
                 "-CAkey", folder + "/publisher.key", "-set_serial", "2", "-extfile", folder + "/signer.ext", "-out",
                 folder + "/signer.pem"});
    }
    static void TearDownTestSuite() { keys.reset(); }

    void SetUp() override
    {
        // This is the default folder of trustedPublishersFolder under the machine root. Only the
        // publisher's certificate goes in; the signer's and the outsider's stay out, which the
        // tests rely on.
        publishers = root.path() + "/etc/zelvo/trusted-publishers";
        std::filesystem::create_directories(publishers);
        std::filesystem::copy_file(keys->path() + "/publisher.pem", publishers + "/publisher.pem");
        file = root.path() + "/ZelvoSetup.exe";
        // The length is given because the text holds a zero byte: without it the string would end
        // after 19 characters instead of 22.
        writeFile(file, std::string("MZ installer bytes \0\x01\x02", 22));
    }

    static std::string key(const std::string& name) { return keys->path() + "/" + name; }

    void sign(const std::string& who, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{
            "cms",    "-sign",           "-binary", "-in",        file, "-signer", key(who + ".pem"),
            "-inkey", key(who + ".key"), "-out",    file + ".sig"};
        if (std::find(extra.begin(), extra.end(), "PEM") == extra.end())
            extra.insert(extra.begin(), {"-outform", "DER"});
        else
            extra = {"-outform", "PEM"};
        args.insert(args.end(), extra.begin(), extra.end());
        openssl(args);
    }

    static std::unique_ptr<TestRoot> keys;
    TestRoot root;
    std::string publishers;
    std::string file;
};

std::unique_ptr<TestRoot> TrustTest::keys;

TEST_F(TrustTest, AFileSignedByATrustedPublisherIsTrusted)
{
    sign("publisher");
    EXPECT_EQ(platform::TRUST_SUCCESS, platform::winVerifyTrust(file));
}

TEST_F(TrustTest, ACertificateIssuedByATrustedPublisherIsTrusted)
{
    // The signer's certificate is not in the publisher folder. It travels inside the signature,
    // and signerTrust links it to the publisher that issued it.
    sign("signer");
    EXPECT_EQ(platform::TRUST_SUCCESS, platform::winVerifyTrust(file));
    // The second signature overwrites the first, and takes readSignature through its PEM fallback
    // after the DER attempt fails.
    sign("signer", {"PEM"});
    EXPECT_EQ(platform::TRUST_SUCCESS, platform::winVerifyTrust(file));
}

TEST_F(TrustTest, ATamperedFileFailsItsDigest)
{
    sign("publisher");
    // Appending after signing leaves the signature file intact but changes the digest of the
    // content.
    std::ofstream(file, std::ios::binary | std::ios::app) << "appended payload";
    EXPECT_EQ(platform::TRUST_E_BAD_DIGEST, platform::winVerifyTrust(file));
}

TEST_F(TrustTest, ASignatureByAnUntrustedSignerIsNotTrusted)
{
    sign("outsider");
    EXPECT_EQ(platform::TRUST_E_SUBJECT_NOT_TRUSTED, platform::winVerifyTrust(file));
    // The signature still carries the publisher's certificate, so the digest check passes and the
    // refusal comes from signerTrust with an empty store.
    std::filesystem::remove(publishers + "/publisher.pem"); // nobody trusted at all
    sign("publisher");
    EXPECT_EQ(platform::TRUST_E_SUBJECT_NOT_TRUSTED, platform::winVerifyTrust(file));
}

TEST_F(TrustTest, ASignatureWithoutItsCertificateNeedsATrustedOne)
{
    // Without a carried certificate, CMS_verify can find the signer only among the trusted ones
    // passed to it.
    sign("publisher", {"-nocerts"});
    EXPECT_EQ(platform::TRUST_SUCCESS, platform::winVerifyTrust(file));
    // Here CMS_verify itself fails for want of the signer's certificate; verify() tells that
    // reason apart from a bad digest.
    sign("outsider", {"-nocerts"});
    EXPECT_EQ(platform::TRUST_E_SUBJECT_NOT_TRUSTED, platform::winVerifyTrust(file));
}

TEST_F(TrustTest, NoSignatureIsReportedWithItsLastError)
{
    // Cleared first, so that the value read below must come from the call.
    platform::setLastError(0);
    EXPECT_EQ(platform::TRUST_E_NOSIGNATURE, platform::winVerifyTrust(file));
    EXPECT_EQ(static_cast<std::uint32_t>(platform::TRUST_E_NOSIGNATURE), platform::getLastError());

    writeFile(file + ".sig", "not a signature");
    EXPECT_EQ(platform::TRUST_E_NOSIGNATURE, platform::winVerifyTrust(file));
    EXPECT_EQ(static_cast<std::uint32_t>(platform::TRUST_E_NOSIGNATURE), platform::getLastError());
}

TEST_F(TrustTest, AnUnreadableFileIsNoSignatureWithTheFilesError)
{
    // The checked file is examined before its signature, so the last error tells of the missing
    // file and not of a missing signature.
    EXPECT_EQ(platform::TRUST_E_NOSIGNATURE, platform::winVerifyTrust(root.path() + "/missing.exe"));
    EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, platform::getLastError());
}

TEST_F(TrustTest, TheWindowsPathAndTheConfiguredFolderAreHonoured)
{
    const std::string games = root.driveC() + "/Games";
    std::filesystem::create_directories(games);
    std::filesystem::rename(file, games + "/Setup.exe");
    // sign() takes both its input and the place of the signature from this field, so it must
    // follow the rename.
    file = games + "/Setup.exe";
    sign("signer");
    const std::string elsewhere = root.path() + "/publishers";
    std::filesystem::rename(publishers, elsewhere);
    // The name differs in case from the one on disk. An untrusted signer, rather than no
    // signature, shows that the file and its signature were found and only the publishers are
    // missing.
    EXPECT_EQ(platform::TRUST_E_SUBJECT_NOT_TRUSTED, platform::winVerifyTrust("C:\\games\\SETUP.exe"));
    root.set("ZELVO_TRUSTED_PUBLISHERS", elsewhere);
    EXPECT_EQ(platform::TRUST_SUCCESS, platform::winVerifyTrust("C:\\games\\SETUP.exe"));
}

} // namespace
