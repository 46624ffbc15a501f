#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/expected.h"
#include "platform/security.h"
#include "platform/security_keychain.h"
#include "trust/FileKeychainCalls.h"

// VPN client identities in a file keychain: installed with an access list that lets exactly
// the system's VPN programs sign with the key, checked after every store, and removed only when
// the key is provably ours.
namespace ulvex::trust::VPNIdentityKeychain {

namespace security = platform::security;

// Serialises every install and release of the process; the wait is not bounded. Independent
// of the pf lock: the two are never held together.
std::mutex& lock();

enum class Outcome : std::int64_t { alreadyInPlace = 0, installed = 1, replaced = 2 };
enum class ReleaseOutcome : std::int64_t { removed = 0, notPresent = 1, leftInPlace = 2 };
std::string_view caseName(Outcome outcome);
std::string_view caseName(ReleaseOutcome outcome);

struct Failure {
    std::string message;
};

template <typename T>
using Result = Expected<T, Failure>;

// Where and for whom a key is stored.
struct Target {
    security::Keychain keychain;
    std::vector<std::string> signers;   // the signer programs that exist, in the given order
    std::vector<std::string> recorded;  // the path the keychain records for each of them
    const FileKeychainCalls& calls;
};

// What the keychain holds for one identity.
struct Standing {
    enum class Kind { absent, inPlace, mismatched };
    Kind kind = Kind::absent;
    std::optional<security::Key> key;  // the mismatched key
};

struct Decoded {
    security::Key privateKey;
    security::Certificate certificate;
};

inline constexpr std::string_view accessName = "ULVEX VPN identity";

[[nodiscard]] Result<Outcome> install(std::span<const std::uint8_t> pkcs12,
                                      std::string_view passphrase, std::string_view keychainPath,
                                      const std::vector<std::string>& signers,
                                      const FileKeychainCalls& calls);
[[nodiscard]] Result<ReleaseOutcome> release(std::span<const std::uint8_t> pkcs12,
                                             std::string_view passphrase,
                                             std::string_view keychainPath,
                                             const std::vector<std::string>& signers,
                                             const FileKeychainCalls& calls);

[[nodiscard]] Result<Decoded> decode(std::span<const std::uint8_t> pkcs12,
                                     std::string_view passphrase);
// The identity's hash: the application label of the certificate's public key.
std::optional<security::Bytes> publicKeyHash(const security::Certificate& certificate);
// The identity's private keys; a keychain that cannot be read is the failure, never "none".
[[nodiscard]] Result<std::vector<security::Key>> privateKeys(const security::Keychain& keychain,
                                                             const security::Bytes& hash);
[[nodiscard]] Result<Standing> standing(const security::Bytes& hash, const Target& target);
[[nodiscard]] Result<Outcome> place(const Decoded& identity, const Target& target);
[[nodiscard]] Expected<void> store(const Decoded& identity,
                                   const std::optional<security::Key>& replacing,
                                   const Target& target);
[[nodiscard]] Expected<void> addCertificate(const security::Certificate& certificate,
                                            const security::Keychain& keychain);

// The key's bytes in the form the keychain imports: PKCS#1 RSAPrivateKey for RSA, SEC 1
// ECPrivateKey for P-256, P-384 and P-521; absent for anything else.
std::optional<security::SecretBytes> externalForm(const security::Key& key);
// X9.63 (04 || X || Y || K) -> SEC 1 ECPrivateKey (RFC 5915) with the named curve and the
// public point; absent for a form or curve size other than P-256, P-384, P-521.
std::optional<security::SecretBytes> sec1ECPrivateKey(std::span<const std::uint8_t> x963);
// One DER element: tag, definite length, content.
security::SecretBytes der(std::uint8_t tag, std::span<const std::uint8_t> content);

std::vector<security::Key> allPrivateKeys(const security::Keychain& keychain);
std::set<security::Bytes> privateKeyLabels(const security::Keychain& keychain);
// After a failed import: deletes every private key that was not there before and carries a
// temporary label (16 hexadecimal characters). No other key is touched.
void removeStrays(const security::Keychain& keychain, const std::set<security::Bytes>& before,
                  const FileKeychainCalls& calls);

[[nodiscard]] Result<ReleaseOutcome> take(const Decoded& identity,
                                          const security::Keychain& keychain,
                                          const std::vector<std::string>& ownedBy,
                                          const FileKeychainCalls& calls);
[[nodiscard]] Expected<void> removeCertificate(const security::Certificate& certificate,
                                               const security::Bytes& hash,
                                               const security::Keychain& keychain,
                                               const FileKeychainCalls& calls);

}  // namespace ulvex::trust::VPNIdentityKeychain
