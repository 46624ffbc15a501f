#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security.h"
#include "platform/security_keychain.h"

namespace ulvex {

// The keychain operations through which VPNIdentityKeychain stores and deletes: FileKeychain
// is the real one; the decision logic runs unchanged against any other.
class FileKeychainCalls {
  public:
    virtual ~FileKeychainCalls() = default;

    // The path the keychain records for the program at this path (a trusted-program record made
    // from it, and the path that record holds); absent when either cannot be had.
    virtual std::optional<std::string> recordedPath(const std::string& programPath) const = 0;
    // An access object with this descriptor that lets exactly these programs sign with a key;
    // absent when any path cannot be turned into a trusted-program record.
    virtual std::optional<platform::security::Access> access(
        std::string_view named, const std::vector<std::string>& programPaths) const = 0;
    // The key's signers: for each access control entry with the sign authorization, the
    // recorded paths of the programs it trusts, in order; "*" for an entry that trusts every
    // program. Absent when the access list or a program's path cannot be read.
    virtual std::optional<std::vector<std::string>> signers(
        const platform::security::Key& key) const = 0;
    // Imports private key bytes (permanent, sensitive, not extractable) with the access object.
    virtual platform::security::OSStatus importPrivateKey(
        const platform::security::SecretBytes& bytes, const platform::security::Access& access,
        const platform::security::Keychain& keychain) const = 0;
    virtual platform::security::OSStatus deleteKey(const platform::security::Key& key) const = 0;
    // Every certificate of the keychain whose public-key hash is this one.
    virtual platform::security::Result<std::vector<platform::security::Certificate>> certificates(
        const platform::security::Keychain& keychain,
        const platform::security::Bytes& publicKeyHash) const = 0;
    virtual platform::security::OSStatus deleteCertificate(
        const platform::security::Certificate& certificate) const = 0;
};

}  // namespace ulvex
