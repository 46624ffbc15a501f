#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "platform/scoped_override.h"
#include "platform/security_secret.h"

// The Security framework: certificates, keys, identities, PKCS#12 import and the OS version.
// Results carry the framework's status codes (OSStatus) where the framework answers with one.
// File keychains are in platform/security_keychain.h.
namespace ulvex::platform::security {

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecNoSuchKeychain = -25294;
inline constexpr OSStatus errSecInvalidKeychain = -25295;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInvalidItemRef = -25304;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecNoAccessForItem = -25243;
inline constexpr OSStatus errSecUnknownFormat = -25257;
inline constexpr OSStatus errSecKeyIsSensitive = -25258;
inline constexpr OSStatus errSecPkcs12VerifyFailure = -25264;
inline constexpr OSStatus errSecDecode = -26275;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;

// The value, or the status that stood in its way (never errSecSuccess).
template <typename T>
using Result = Expected<T, OSStatus>;

// errSecSuccess for a value, else the failure's status.
template <typename T>
OSStatus statusOf(const Result<T>& result) {
    return result ? errSecSuccess : result.error();
}

// SHA-1 of bytes: application labels, certificate fingerprints.
Bytes sha1Digest(std::span<const std::uint8_t> bytes);

enum class KeyClass { publicKey, privateKey };
// kSecAttrKeyTypeRSA, kSecAttrKeyTypeECSECPrimeRandom (elliptic curves over a prime field), or
// anything else.
enum class KeyType { rsa, ecSECPrimeRandom, other };

struct ItemReference {
    std::string keychainPath;  // macOS path of the keychain file
    std::uint64_t id = 0;      // the item's number inside it
};

// What SecKeyCopyAttributes answers.
struct KeyAttributes {
    KeyClass keyClass = KeyClass::publicKey;
    KeyType keyType = KeyType::other;
    int keySizeInBits = 0;
    Bytes applicationLabel;  // kSecAttrApplicationLabel: SHA-1 of the public key's external form
    std::string label;       // kSecAttrLabel
    bool permanent = false;
    bool sensitive = false;
    bool extractable = true;
};

// A key: in memory (from a certificate or an imported identity) or an item of a keychain.
class Key {
  public:
    struct State;
    explicit Key(std::shared_ptr<const State> state) : state_(std::move(state)) {}

    // SecKeyCopyAttributes.
    std::optional<KeyAttributes> attributes() const;
    // SecKeyCopyExternalRepresentation: RSA keys as PKCS#1 (RSAPrivateKey or RSAPublicKey DER),
    // elliptic-curve keys as ANSI X9.63 (04 || X || Y, followed by K for a private key). Absent
    // for a sensitive or non-extractable keychain key, or a key type without such a form.
    std::optional<SecretBytes> externalRepresentation() const;
    // The keychain item this key is; absent for a key in memory.
    const ItemReference* item() const;

    const State& state() const { return *state_; }

  private:
    std::shared_ptr<const State> state_;
};

class Certificate {
  public:
    struct State;
    explicit Certificate(std::shared_ptr<const State> state) : state_(std::move(state)) {}

    // SecCertificateCreateWithData: exactly one DER X.509 certificate with nothing after it.
    static std::optional<Certificate> createWithData(std::span<const std::uint8_t> der);

    // SecCertificateCopyData: the DER bytes.
    Bytes data() const;
    // SecCertificateCopyKey: the public key; absent when it cannot be read.
    std::optional<Key> copyKey() const;
    // A one-line summary of the subject (its common name when it has one).
    std::string subjectSummary() const;
    // The keychain item this certificate is; absent for one in memory.
    const ItemReference* item() const;

    const State& state() const { return *state_; }

  private:
    std::shared_ptr<const State> state_;
};

// A private key and its certificate.
class Identity {
  public:
    Identity(std::optional<Certificate> certificate, std::optional<Key> privateKey)
        : certificate_(std::move(certificate)), privateKey_(std::move(privateKey)) {}
    // SecIdentityCopyCertificate, SecIdentityCopyPrivateKey.
    [[nodiscard]] Result<Certificate> copyCertificate() const;
    [[nodiscard]] Result<Key> copyPrivateKey() const;

  private:
    std::optional<Certificate> certificate_;
    std::optional<Key> privateKey_;
};

// One entry of SecPKCS12Import's answer.
struct ImportedItem {
    std::optional<Identity> identity;    // kSecImportItemIdentity
    std::optional<std::string> label;    // kSecImportItemLabel (the friendly name)
    std::vector<Certificate> certChain;  // kSecImportItemCertChain
};

// The most iterations a PKCS#12 blob may ask for in any one key derivation (its MAC, each
// encrypted safe, each shrouded key). Exporters write 2,048 to a few hundred thousand; a blob
// asking for more is refused before anything is derived, so it costs no more than a second.
inline constexpr std::int64_t maxPKCS12Iterations = 1'000'000;
// And all of them together: a MAC, a safe and a key at the bound, and room to spare.
inline constexpr std::int64_t maxPKCS12TotalIterations = 4 * maxPKCS12Iterations;

// SecPKCS12Import with kSecImportToMemoryOnly: decodes the blob without touching any keychain.
// errSecAuthFailed when the passphrase does not open it (its integrity check fails or a bag
// does not decrypt), errSecDecode when it is not a PKCS#12 structure or asks for more work than
// the bounds above (then `refusal`, when given, says which). Every private key that has a
// certificate with its public key makes one identity.
[[nodiscard]] Result<std::vector<ImportedItem>> importPKCS12ToMemory(
    std::span<const std::uint8_t> blob, std::string_view passphrase,
    std::string* refusal = nullptr);

struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
};
// From "/System/Library/CoreServices/SystemVersion.plist" (its ProductVersion) under the system
// root; absent when it cannot be read.
std::optional<OperatingSystemVersion> operatingSystemVersion();
// False also when the version cannot be read.
bool isOperatingSystemAtLeast(OperatingSystemVersion version);
// "15.3.1" -> {15, 3, 1}; absent for anything that is not one to three dot-separated numbers.
std::optional<OperatingSystemVersion> parseOperatingSystemVersion(std::string_view text);

}  // namespace ulvex::platform::security
