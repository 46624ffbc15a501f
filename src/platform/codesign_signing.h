#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

// The signing side of the code-signing stand-in, for the simulated Mac's tools: certificates
// (the platform anchor, developer authorities and leaves) and signatures of executables.
namespace ulvex::platform::codesign {

struct SigningIdentity {
    std::string certificatePEM;
    std::string privateKeyPEM;
};

struct CertificateRequest {
    std::string commonName;
    std::string organization;
    std::optional<std::string> organizationalUnit;
    std::vector<std::string> extensionOIDs;  // dotted; added non-critical with a NULL value
    bool certificateAuthority = false;       // otherwise a code-signing leaf
    int validityDays = 3650;
};

// A fresh P-256 key and its certificate, issued by `issuer` (self-signed when absent).
[[nodiscard]] Expected<SigningIdentity> makeIdentity(const CertificateRequest& request,
                                                     const SigningIdentity* issuer);

// The DER CMS SignedData to store as EXE.codesig: a manifest of `identifier` and the SHA-256
// of the file at `executablePath`, signed by `signer`, carrying `chainPEMs` (intermediates).
[[nodiscard]] Expected<std::string> signExecutable(const std::string& executablePath,
                                                   std::string_view identifier,
                                                   const SigningIdentity& signer,
                                                   const std::vector<std::string>& chainPEMs);

}  // namespace ulvex::platform::codesign
