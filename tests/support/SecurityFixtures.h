#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Keys, certificates and PKCS#12 files made with OpenSSL for the tests (never committed).
namespace ulvex::testing {

using Bytes = std::vector<std::uint8_t>;

enum class KeyKind { rsa2048, p256, p384, p521, p224, ed25519, secp256k1, brainpoolP256r1 };

struct TestIdentity {
    KeyKind kind;
    Bytes keyDER;  // OpenSSL's own encoding: PKCS#1 RSAPrivateKey, SEC 1 ECPrivateKey; else PKCS#8
    Bytes certificateDER;  // self-signed
    std::string certificatePEM;
};

// A fresh key of this kind with a self-signed certificate; the same one for the same kind and
// index within one test program.
const TestIdentity& testIdentity(KeyKind kind, int index = 0);

// Another self-signed certificate for the same key (another serial number).
Bytes reissuedCertificate(const TestIdentity& identity, long serial);

// A self-signed Ed25519 certificate of exactly `size` DER bytes (padded with an extension).
Bytes certificateOfSize(std::size_t size);

// Where the key bags go: a plain safe of their own, a safe-contents bag inside that safe, or the
// encrypted safe beside the certificates (seen only once it is decrypted).
enum class KeyPlace { plainSafe, nestedSafeContents, encryptedSafe };
// A PKCS#12 with these identities (one key bag and one certificate bag each, encrypted with
// the passphrase, integrity-protected with it) and these extra certificates.
struct PKCS12Shape {
    std::optional<std::string> bagPassphrase = std::nullopt;  // encrypts the bags instead
    bool integrityCheck = true;                               // the MAC
    int iterations = 2048;  // of the key bags, the certificate safe, the MAC
    KeyPlace keyPlace = KeyPlace::plainSafe;
    // The count each key bag claims, written over the one it was made with (the MAC still
    // matches; the key no longer opens).
    std::optional<std::int64_t> keyBagIterations = std::nullopt;
};
Bytes makePKCS12(const std::vector<const TestIdentity*>& identities, const std::string& passphrase,
                 const std::vector<Bytes>& extraCertificates = {}, const PKCS12Shape& shape = {});

// The same blob with the iteration count of one place rewritten (the MAC no longer matches,
// which matters only to an import that derives it).
enum class IterationSite { mac, keyBag, certificateSafe };
Bytes withIterations(const Bytes& pkcs12, IterationSite site, std::int64_t iterations);

// What `openssl pkcs12 -export -legacy` makes of the identity (RC2-40 certificate safe, 3DES key
// bag, SHA-1 MAC); absent, with the reason in `why`, when the command line cannot make it.
std::optional<Bytes> legacyPKCS12(const TestIdentity& identity, const std::string& passphrase,
                                  std::string& why);

}  // namespace ulvex::testing
