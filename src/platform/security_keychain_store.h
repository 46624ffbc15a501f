#pragma once

// Shared by the keychain sources only: the keychain file and the sealing of key material.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security_keychain.h"

namespace ulvex::platform::security::store {

struct StoredKey {
    std::uint64_t item = 0;
    KeyAttributes attributes;
    Bytes nonce;
    Bytes sealed;  // PKCS#8 DER under AES-256-GCM with the system key
    Bytes tag;
    Access access;
};

struct StoredCertificate {
    std::uint64_t item = 0;
    Bytes der;
    Bytes publicKeyHash;
    std::string label;
};

struct Contents {
    std::uint64_t nextItem = 1;
    std::vector<StoredKey> keys;
    std::vector<StoredCertificate> certificates;
};

// Every read-modify-write of a keychain file in this process runs under this lock.
std::mutex& mutex();

// errSecNoSuchKeychain when the file is missing, errSecInvalidKeychain when it is not one,
// errSecIO when it cannot be read (the file and errno: keychainFileFailure).
[[nodiscard]] Result<Contents> load(std::string_view macPath);
// Replaces the file whole (0600). errSecIO when it cannot be written (keychainFileFailure).
OSStatus save(std::string_view macPath, const Contents& contents);
// Notes the failure keychainFileFailure answers, and returns errSecIO.
OSStatus fileFailed(std::string text);

// Creates the system key when there is none. errSecIO when it cannot be written.
OSStatus ensureSystemKey();
// Seals PKCS#8 bytes for one item; false when the system key cannot be read.
[[nodiscard]] bool seal(const SecretBytes& pkcs8, std::uint64_t item, StoredKey& into);
std::optional<SecretBytes> unseal(const StoredKey& key);

}  // namespace ulvex::platform::security::store
