#pragma once

// Steps install and release share; for the identity sources only.
#include "trust/VPNIdentityKeychain.h"

namespace ulvex::trust::VPNIdentityKeychain::detail {

inline const std::string needsNewerSystem = "this needs macOS 15 or newer";
inline const std::string noSigningProgram = "none of the signing programs exists on this system";
inline const std::string keychainNotOpened = "the keychain could not be opened";
inline const std::string publicKeyUnreadable = "the certificate's public key could not be read";
inline const std::string accessListUnreadable = "the existing key's access list could not be read";

// Under the identity lock, before anything else: no keychain prompt may ever appear in the
// daemon. False when the system is older than the identities need.
[[nodiscard]] bool prepare();
// The signer paths that exist, in order.
std::vector<std::string> existingPrograms(const std::vector<std::string>& signers);
[[nodiscard]] Result<security::Keychain> openKeychain(std::string_view keychainPath);
// "(-36): …/System.keychain could not be written: No space left on device (ENOSPC)" — the
// status, and for a file failure the file and errno.
std::string statusText(security::OSStatus status);
// n " keys carry this identity's hash; not touching any"
Failure ambiguous(std::size_t count);

}  // namespace ulvex::trust::VPNIdentityKeychain::detail
