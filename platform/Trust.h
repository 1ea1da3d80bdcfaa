// The signature check (WinVerifyTrust with WINTRUST_ACTION_GENERIC_VERIFY_V2). Authenticode
// stands in as a detached CMS signature: the file "<path>.sig" beside the checked file, made
// with `openssl cms -sign -binary -outform DER -in <file> -signer cert.pem -inkey key.pem`
// (PEM form accepted too). The signer must be one of the trusted publisher certificates: the
// PEM files (*.pem, *.crt) of the folder named by ZELVO_TRUSTED_PUBLISHERS, default
// <root>/etc/zelvo/trusted-publishers. A publisher certificate is trusted as it stands (as an
// entry of Windows' Trusted Publishers store is); no chain to a root is built.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr long TRUST_SUCCESS = 0;
constexpr long TRUST_E_NOSIGNATURE = static_cast<long>(0x800B0100L);
constexpr long TRUST_E_EXPLICIT_DISTRUST = static_cast<long>(0x800B0111L);
constexpr long TRUST_E_SUBJECT_NOT_TRUSTED = static_cast<long>(0x800B0004L);
constexpr long CRYPT_E_SECURITY_SETTINGS = static_cast<long>(0x80092026L);
constexpr long CERT_E_EXPIRED = static_cast<long>(0x800B0101L);
constexpr long CERT_E_UNTRUSTEDROOT = static_cast<long>(0x800B0109L);
constexpr long TRUST_E_BAD_DIGEST = static_cast<long>(0x80096010L);
constexpr long TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<long>(0x800B0003L);
constexpr long TRUST_E_PROVIDER_UNKNOWN = static_cast<long>(0x800B0001L);

// 0 when <path>.sig is a valid signature of the file's bytes by a trusted publisher (or by a
// certificate that a trusted publisher certificate issued); else:
// - TRUST_E_NOSIGNATURE with last error TRUST_E_NOSIGNATURE when there is no signature file,
//   or it is empty or not a detached signature at all;
// - TRUST_E_NOSIGNATURE with last error set to the Windows code of the failure (2, 3, 5, ...)
//   when the checked file itself cannot be read;
// - TRUST_E_BAD_DIGEST when the signature does not match the file's bytes (tampered);
// - TRUST_E_SUBJECT_NOT_TRUSTED when the signature is sound but its signer is not a trusted
//   publisher (also when no trusted publisher is configured);
// - CERT_E_EXPIRED when the signer is trusted but its certificate is not valid now.
// Accepts a Windows or a host path. Stateless: nothing to release afterwards.
long winVerifyTrust(const std::string& path);

// The folder of trusted publisher certificates (host path).
std::string trustedPublishersFolder();

} // namespace platform
