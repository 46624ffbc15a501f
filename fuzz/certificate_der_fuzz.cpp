// Any bytes offered as a CA certificate (DER). Only one whole certificate is accepted, its bytes
// are kept exactly, they are accepted again, and everything the helper asks of an accepted
// certificate (its key, the key's attributes and forms, the identity hash, the subject) answers
// without crashing; a key's application label is a SHA-1 digest.
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "platform/security.h"
#include "trust/VPNIdentityKeychain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvex::platform::security;
    using ulvex::fuzz::require;
    const std::span<const std::uint8_t> der(data, size);
    const auto certificate = Certificate::createWithData(der);
    if (!certificate) return 0;
    const Bytes kept = certificate->data();
    require(kept == Bytes(der.begin(), der.end()), "the certificate keeps its bytes exactly");
    require(Certificate::createWithData(kept).has_value(), "kept bytes are accepted again");
    (void)certificate->subjectSummary();
    require(certificate->item() == nullptr, "a certificate from bytes is in no keychain");

    if (const auto key = certificate->copyKey()) {
        if (const auto attributes = key->attributes()) {
            require(attributes->keyClass == KeyClass::publicKey, "a certificate's key is public");
            require(attributes->applicationLabel.size() == 20, "a label is a SHA-1 digest");
        }
        (void)key->externalRepresentation();
    }
    if (const auto hash = ulvex::trust::VPNIdentityKeychain::publicKeyHash(*certificate))
        require(hash->size() == 20, "an identity hash is a SHA-1 digest");
    return 0;
}
