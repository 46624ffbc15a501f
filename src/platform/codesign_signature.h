#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/codesign_requirement.h"

// Signed executables: EXE.codesig beside EXE is a CMS SignedData (DER) whose content is a
// manifest naming the signing identifier and the SHA-256 of EXE. Its signer must chain to the
// platform anchor, a root-owned certificate file inside the system root.
namespace ulvex::platform::codesign {

// macOS path of the platform anchor (mapped through the system root).
inline constexpr std::string_view platformAnchorPath = "/System/Library/Security/ulvex-anchor.pem";
inline constexpr std::string_view signatureSuffix = ".codesig";

enum class SignatureRefusal {
    unreadableExecutable,
    noSignature,
    malformedSignature,  // not a CMS SignedData, or its manifest is not one
    badSignature,        // the signature does not verify over its own content
    chainNotToAnchor,
    notForCodeSigning,  // the signer's certificate is not issued for code signing
    hashMismatch,       // the manifest names other contents than the executable's
    anchorMissing,
    anchorInsecure,  // anchor not a root-owned file that only root can change
};
std::string_view describe(SignatureRefusal reason);

// `message` is for the helper's log: it never holds key material or the manifest's hash.
struct SignatureFailure {
    SignatureRefusal reason;
    std::string message;
};

using SignatureCheck = std::variant<SigningInformation, SignatureFailure>;

// `executablePath` is a path on this machine; the signature is executablePath + ".codesig".
SignatureCheck verifyExecutable(const std::string& executablePath);

// Hashes the image already open on `executableFd` (read from offset 0; the offset is not
// used) and checks it against the signature file.
SignatureCheck verifyExecutable(int executableFd, const std::string& signaturePath);

}  // namespace ulvex::platform::codesign
