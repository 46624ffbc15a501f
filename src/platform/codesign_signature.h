#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/codesign_requirement.h"
#include "platform/expected.h"

// Signed executables: EXE.codesig beside EXE is a CMS SignedData (DER) whose content is a
// manifest naming the signing identifier and the SHA-256 of EXE. Its signer must chain to the
// platform anchor, a root-owned certificate file inside the system root.
//
// A check can never be held up: the signature is opened without following a link and without
// blocking, both files must be regular and within their size bounds before a byte is hashed, and
// hashing stops at the deadline. A verified version of the three files (device, inode, size,
// modification and change time of executable, signature and anchor) is remembered, so checking
// the same, unchanged files again costs no hashing.
namespace ulvex::platform::codesign {

using Deadline = std::chrono::steady_clock::time_point;

// A detached signature is a few kilobytes; an executable beyond this is not one of ours.
inline constexpr std::size_t maxSignatureBytes = 1 << 20;
inline constexpr std::uint64_t maxExecutableBytes = std::uint64_t{256} << 20;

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
    unsuitableFile,  // executable or signature not a regular file within its size bound
    deadlinePassed,  // the check ran out of time
};
std::string_view describe(SignatureRefusal reason);

// `message` is for the helper's log: it never holds key material or the manifest's hash.
struct SignatureFailure {
    SignatureRefusal reason;
    std::string message;
};

using SignatureCheck = Expected<SigningInformation, SignatureFailure>;

// `executablePath` is a path on this machine; the signature is executablePath + ".codesig".
SignatureCheck verifyExecutable(const std::string& executablePath,
                                Deadline deadline = Deadline::max());

// Hashes the image already open on `executableFd` (read from offset 0; the offset is not
// used) and checks it against the signature file.
SignatureCheck verifyExecutable(int executableFd, const std::string& signaturePath,
                                Deadline deadline = Deadline::max());

// How many executables were hashed so far, and a way to forget every remembered version (tests).
std::uint64_t executablesHashed();
void forgetVerifiedVersions();

}  // namespace ulvex::platform::codesign
